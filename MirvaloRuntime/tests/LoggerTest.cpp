/*
 * Checks the lines that Logger writes, byte for byte, by two routes. Most tests replace the sink
 * and the clock, so each line lands in a vector with a known time; the last one leaves both alone
 * and points the real standard error at a temporary file. The printed time depends on TZ, which
 * belongs to the whole process, so tests that compare times or capture lines set it for their own
 * scope.
 */
#include "MirvaloRuntime/Logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace mirvalo {
namespace {

using namespace std::chrono;

// Sets TZ for one test and puts the old value back.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone)
    {
        // Copied into a string at once, because the setenv below may invalidate the pointer that
        // getenv returned.
        if (const char* old = std::getenv("TZ")) {
            old_ = old;
        }
        setenv("TZ", zone, 1);
        tzset();
    }
    ~ScopedTimeZone()
    {
        // An unset TZ and an empty one mean different things, so a variable that was not there is
        // removed again rather than set to "".
        if (old_) {
            setenv("TZ", old_->c_str(), 1);
        } else {
            unsetenv("TZ");
        }
        tzset();
    }

private:
    std::optional<std::string> old_;
};

// 2026-12-17 10:00:00 UTC.
const system_clock::time_point fixedTime = sys_days{year{2026} / December / 17} + hours{10};

Logger capturingLogger(std::vector<std::string>& lines, std::string label, std::string component)
{
    Logger logger(std::move(label), std::move(component));
    // The sink keeps a reference to `lines`, so the vector must outlive the logger; callers
    // declare it first. The view is copied into a string of its own.
    logger.setSink([&lines](std::string_view line) { lines.emplace_back(line); });
    logger.setClock([] { return fixedTime; });
    return logger;
}

TEST(LoggerTest, WritesTheEventLineByteForByte)
{
    ScopedTimeZone utc("UTC");
    std::vector<std::string> lines;
    auto agent = capturingLogger(lines, "net.kelvandor.mirvalo.agentd", "Supervisor");
    agent.setMetadata("root", "/x");
    agent.setMetadata("pid", "1");
    // The event's own pid=12 wins over the metadata's pid=1, and pid is printed before root
    // although root was set first.
    agent.info("servicio arrancado", {{"pid", "12"}});
    auto bus = capturingLogger(lines, "net.kelvandor.mirvalo.bus", "BusServer");
    bus.warning("conexión cerrada");

    EXPECT_EQ(lines, (std::vector<std::string>{
                         "2026-12-17T10:00:00+0000 info net.kelvandor.mirvalo.agentd: pid=12 root=/x [Supervisor] "
                         "servicio arrancado",
                         "2026-12-17T10:00:00+0000 warning net.kelvandor.mirvalo.bus: [BusServer] conexión cerrada",
                     }));
}

TEST(LoggerTest, WritesTheLocalTimeWithItsOffset)
{
    struct Case {
        const char* zone;
        const char* expected;
    };
    // POSIX zone strings count hours west of Greenwich as positive, so "<-03>3" is three hours
    // behind UTC: 10:00 becomes 07:00.
    const Case cases[] = {
        {"UTC", "2026-12-17T10:00:00+0000"},
        {"<+0530>-5:30", "2026-12-17T15:30:00+0530"},
        {"<-03>3", "2026-12-17T07:00:00-0300"},
        {"<-0930>9:30", "2026-12-17T00:30:00-0930"},
    };
    for (const auto& c : cases) {
        ScopedTimeZone zone(c.zone);
        // The extra 999 ms must be cut off, not rounded up to 10:00:01.
        auto line = Logger::formatLine(fixedTime + milliseconds(999), LogLevel::notice, "l", {}, "C", "m");
        EXPECT_EQ(line, std::string(c.expected) + " notice l: [C] m") << c.zone;
    }
}

TEST(LoggerTest, StartsAtInfoAndDropsEventsBelowItsLevel)
{
    ScopedTimeZone utc("UTC");
    std::vector<std::string> lines;
    auto logger = capturingLogger(lines, "l", "C");
    EXPECT_EQ(logger.level(), LogLevel::info);
    logger.trace("t");
    logger.debug("d");
    logger.info("i");
    logger.notice("n");
    logger.setLevel(LogLevel::trace);
    logger.trace("t");
    logger.debug("d");
    logger.warning("w");
    logger.error("e");
    logger.critical("c");
    std::vector<std::string> levels;
    for (const auto& line : lines) {
        // Takes the word between the first two spaces: "<time> info l: [C] i" gives "info".
        auto afterTime = line.substr(line.find(' ') + 1);
        levels.push_back(afterTime.substr(0, afterTime.find(' ')));
    }
    EXPECT_EQ(levels, (std::vector<std::string>{"info", "notice", "trace", "debug", "warning", "error", "critical"}));
}

TEST(LoggerTest, StandardErrorGetsWholeLinesFromConcurrentThreads)
{
    // mkstemp writes the final name over the X's, so this has to be a writable array.
    char path[] = "/tmp/mirvalo-logger-XXXXXX";
    int file = mkstemp(path);
    ASSERT_GE(file, 0);
    int savedError = dup(STDERR_FILENO);
    dup2(file, STDERR_FILENO);

    const std::string payload(300, 'x');
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &payload] {
            Logger logger("net.kelvandor.mirvalo.test", "T" + std::to_string(t));
            for (int i = 0; i < 200; ++i) {
                logger.info(payload);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // Restored only after every thread has been joined, so that all their lines go to the file.
    dup2(savedError, STDERR_FILENO);
    close(savedError);
    close(file);

    std::ifstream in(path);
    std::string line;
    int count = 0;
    while (std::getline(in, line)) {
        ++count;
        // The time (24 bytes), the fixed middle, one digit, then the message.
        EXPECT_EQ(line.substr(24, 36), " info net.kelvandor.mirvalo.test: [T") << line;
        // The thread's digit sits at 24 + 36 = 60 and varies, so the check resumes at 61. It runs
        // to the end of the line, which catches two messages run together.
        EXPECT_EQ(line.substr(61), "] " + payload) << line;
    }
    // 4 threads times 200 messages.
    EXPECT_EQ(count, 800);
    std::remove(path);
}

} // namespace
} // namespace mirvalo
