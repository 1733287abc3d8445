/*
 * Turns a log event into one line of text and hands it to a sink or to standard error. log() drops
 * events below the level, reads the clock, lays the event's metadata over the logger's and lets
 * formatLine() build the text. The default writer holds one mutex shared by all loggers, while the
 * sink and clock are used without a lock.
 */
#include "MirvaloRuntime/Logger.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>
#include <iterator>
#include <mutex>

#include <unistd.h>

namespace mirvalo {

namespace {

// One write per line, so that lines of concurrent events never mix.
void writeToStandardError(std::string_view line)
{
    static std::mutex mutex;
    std::string buffer;
    buffer.reserve(line.size() + 1);
    buffer.append(line);
    buffer.push_back('\n');
    std::lock_guard lock(mutex);
    const char* data = buffer.data();
    std::size_t left = buffer.size();
    while (left > 0) {
        // write() may take only part of the line: if 60 of 100 bytes go out, the loop sends the
        // other 40 still under the lock.
        ssize_t written = ::write(STDERR_FILENO, data, left);
        if (written < 0) {
            if (errno == EINTR) {
                continue;
            }
            // Any other failure silently drops the rest of the line; the caller is not told.
            return;
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
}

// The local time as "%Y-%m-%dT%H:%M:%S%z", written without the C locale's help.
void appendLocalTime(fmt::memory_buffer& out, std::chrono::system_clock::time_point time)
{
    // floor rounds down before 1970 too: half a second before the epoch becomes -1, not 0.
    std::time_t seconds = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm local{};
    localtime_r(&seconds, &local);
    long offset = local.tm_gmtoff;
    char sign = offset < 0 ? '-' : '+';
    // The sign is already kept apart, so the divisions work on a positive number: -12600 seconds
    // prints as -0330.
    offset = std::labs(offset);
    fmt::format_to(std::back_inserter(out), "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}{}{:02}{:02}", local.tm_year + 1900,
        local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, sign, offset / 3600,
        offset % 3600 / 60);
}

} // namespace

std::string_view logLevelName(LogLevel level) noexcept
{
    switch (level) {
    case LogLevel::trace: return "trace";
    case LogLevel::debug: return "debug";
    case LogLevel::info: return "info";
    case LogLevel::notice: return "notice";
    case LogLevel::warning: return "warning";
    case LogLevel::error: return "error";
    case LogLevel::critical: return "critical";
    }
    // Reached only by a value that is none of the enumerators.
    return "unknown";
}

Logger::Logger(std::string label, std::string component) : label_(std::move(label)), component_(std::move(component))
{
}

void Logger::setMetadata(std::string key, std::string value)
{
    metadata_.insert_or_assign(std::move(key), std::move(value));
}

void Logger::setSink(Sink sink)
{
    // An empty function brings back the default writer. Copies of a logger share the stored sink,
    // but setting a new one replaces only this logger's pointer.
    sink_ = sink ? std::make_shared<const Sink>(std::move(sink)) : nullptr;
}

void Logger::setClock(Clock clock)
{
    clock_ = clock ? std::make_shared<const Clock>(std::move(clock)) : nullptr;
}

std::string Logger::formatLine(std::chrono::system_clock::time_point time, LogLevel level, std::string_view label,
    const LogMetadata& metadata, std::string_view component, std::string_view message)
{
    fmt::memory_buffer out;
    appendLocalTime(out, time);
    fmt::format_to(std::back_inserter(out), " {} {}:", logLevelName(level), label);
    for (const auto& [key, value] : metadata) {
        fmt::format_to(std::back_inserter(out), " {}={}", key, value);
    }
    fmt::format_to(std::back_inserter(out), " [{}] {}", component, message);
    return fmt::to_string(out);
}

void Logger::log(LogLevel level, std::string_view message, const LogMetadata& metadata) const
{
    if (!isEnabled(level)) {
        return;
    }
    auto time = clock_ ? (*clock_)() : std::chrono::system_clock::now();
    std::string line;
    // With no event metadata the logger's own map is used as it is, without a copy.
    if (metadata.empty()) {
        line = formatLine(time, level, label_, metadata_, component_, message);
    } else {
        LogMetadata merged = metadata_;
        for (const auto& [key, value] : metadata) {
            // The event's value overwrites an equal key: pid=1 in the logger and pid=2 in the
            // event print pid=2, and metadata_ stays unchanged.
            merged.insert_or_assign(key, value);
        }
        line = formatLine(time, level, label_, merged, component_, message);
    }
    if (sink_) {
        (*sink_)(line);
    } else {
        writeToStandardError(line);
    }
}

} // namespace mirvalo
