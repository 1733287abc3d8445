#include "mirvalo_agentd/supervision/ServiceProcess.h"

#include "MirvaloPlatform/FileDescriptor.h"
#include "MirvaloProtocol/UTF8Repair.h"
#include "mirvalo_agentd/supervision/Spawner.h"

#include <array>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace mirvalo {

namespace {

struct Pipe {
    FileDescriptor read;
    FileDescriptor write;
};

Pipe makePipe(const std::string& executable)
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw SpawnError(executable, errno);
    return {FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

// The output readers and reapers still running. Each reader polls its own copy of the read end
// of a pipe whose write end `endAll()` closes: that stops every reader started before, while
// the readers of later services get a new pipe.
class ServiceThreads {
public:
    // Never destroyed: a thread may still end while the process exits.
    static ServiceThreads& instance()
    {
        static ServiceThreads* const threads = new ServiceThreads();
        return *threads;
    }

    void started()
    {
        std::lock_guard lock(mutex_);
        ++live_;
    }

    void ended()
    {
        std::lock_guard lock(mutex_);
        if (--live_ == 0) allEnded_.notify_all();
    }

    // A copy of the read end for one reader; invalid when no pipe could be made (the reader
    // then ends only with its output).
    FileDescriptor stopSignal()
    {
        std::lock_guard lock(mutex_);
        if (!stopRead_) makePipe();
        return stopRead_ ? FileDescriptor(::fcntl(stopRead_.get(), F_DUPFD_CLOEXEC, 0)) : FileDescriptor();
    }

    bool endAll(std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        stopWrite_.reset();
        stopRead_.reset();
        return allEnded_.wait_for(lock, limit, [this] { return live_ == 0; });
    }

private:
    void makePipe()
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return;
        stopRead_ = FileDescriptor(fds[0]);
        stopWrite_ = FileDescriptor(fds[1]);
    }

    std::mutex mutex_;
    std::condition_variable allEnded_;
    int live_ = 0;
    FileDescriptor stopRead_;
    FileDescriptor stopWrite_;
};

// Linux thread names hold 15 bytes.
void nameThread(std::thread& thread, const std::string& name)
{
    ::pthread_setname_np(thread.native_handle(), name.substr(0, 15).c_str());
}

// Where to cut a piece of at most `limit` bytes (fewer are at hand) from the front of
// `bytes` without splitting a UTF-8 character: before the last character when it does not
// fit whole.
std::size_t cutPoint(std::string_view bytes, std::size_t limit)
{
    std::size_t start = limit - 1;
    while (start > limit - 4 && (static_cast<unsigned char>(bytes[start]) & 0xC0) == 0x80) --start;
    const auto lead = static_cast<unsigned char>(bytes[start]);
    const std::size_t length = lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : lead >= 0xC0 ? 2 : 1;
    return start > 0 && start + length > limit ? start : limit;
}

// Cuts one stream's bytes into lines.
class LineCutter {
public:
    explicit LineCutter(std::string stream) : stream_(std::move(stream)) {}

    const std::string& stream() const noexcept { return stream_; }

    // Adds bytes just read; appends the lines they complete to `lines`.
    void add(std::string_view bytes, std::vector<std::string>& lines)
    {
        buffer_.append(bytes);
        std::string_view held(buffer_);
        std::size_t start = 0;
        for (std::size_t end; (end = held.find('\n', start)) != std::string_view::npos; start = end + 1)
            cut(held.substr(start, end - start), lines, true);
        std::string_view rest = held.substr(start);
        const std::size_t kept = cut(rest, lines, false);
        buffer_.erase(0, buffer_.size() - kept);
    }

private:
    // Delivers `text` in pieces of at most `longestLine` bytes; a last piece shorter than
    // that is delivered only when the text is complete. Returns how many bytes stay held.
    static std::size_t cut(std::string_view text, std::vector<std::string>& lines, bool complete)
    {
        constexpr std::size_t limit = ServiceProcess::longestLine;
        while (text.size() > limit || (!complete && text.size() == limit)) {
            const std::size_t piece = cutPoint(text, limit);
            lines.push_back(repairedUTF8(text.substr(0, piece)));
            text.remove_prefix(piece);
        }
        if (!complete) return text.size();
        lines.push_back(repairedUTF8(text));
        return 0;
    }

    std::string stream_;
    std::string buffer_;
};

// Reads the two output pipes until both reach their end, or until `stop` signals, delivering
// every non-empty line.
void readOutput(FileDescriptor outRead, FileDescriptor errRead, const FileDescriptor& stop,
    const ServiceProcess::LineHandler& onLine)
{
    std::array<FileDescriptor, 2> descriptors{std::move(outRead), std::move(errRead)};
    std::array<LineCutter, 2> cutters{LineCutter("stdout"), LineCutter("stderr")};
    std::vector<char> chunk(16 * 1024);
    std::vector<std::string> lines;
    for (;;) {
        std::array<pollfd, 3> polled{};
        for (std::size_t k = 0; k < 2; ++k) polled[k] = {descriptors[k].get(), POLLIN, 0}; // -1 is skipped
        polled[2] = {stop.get(), POLLIN, 0};
        if (descriptors[0].get() < 0 && descriptors[1].get() < 0) return;
        if (::poll(polled.data(), polled.size(), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (polled[2].revents != 0) return;
        for (std::size_t k = 0; k < 2; ++k) {
            if (polled[k].revents == 0) continue;
            const ssize_t got = ::read(descriptors[k].get(), chunk.data(), chunk.size());
            if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
            if (got <= 0) {
                descriptors[k].reset(); // the end; a last line without a line feed is dropped
                continue;
            }
            lines.clear();
            cutters[k].add(std::string_view(chunk.data(), static_cast<std::size_t>(got)), lines);
            for (const std::string& line : lines) {
                if (!line.empty()) onLine(cutters[k].stream(), line);
            }
        }
    }
}

// A thread counted among the service threads. What `body` holds goes as soon as it returns, on
// the thread, so nothing of it outlives `ServiceProcess::endThreads`.
template <typename Body>
std::thread serviceThread(const std::string& name, Body body)
{
    ServiceThreads::instance().started();
    try {
        std::thread thread([body = std::optional<Body>(std::move(body))]() mutable {
            (*body)();
            body.reset();
            ServiceThreads::instance().ended();
        });
        nameThread(thread, name);
        return thread;
    } catch (...) {
        ServiceThreads::instance().ended();
        throw;
    }
}

} // namespace

bool ServiceProcess::endThreads(std::chrono::milliseconds limit)
{
    return ServiceThreads::instance().endAll(limit);
}

Environment ServiceProcess::environment(const std::string& serviceId, const std::string& busSocketPath,
    const Environment& extraEnvironment, const Environment& agentEnvironment)
{
    const auto home = agentEnvironment.find("HOME");
    Environment environment{
        {"MIRVALO_BUS_SOCKET", busSocketPath},
        {"MIRVALO_SERVICE_ID", serviceId},
        {"PATH", "/usr/bin:/bin"},
        {"HOME", home != agentEnvironment.end() ? home->second : "/tmp"},
    };
    for (const auto& [name, value] : extraEnvironment) environment.insert_or_assign(name, value);
    return environment;
}

std::shared_ptr<ServiceProcess> ServiceProcess::start(std::string serviceId, const std::filesystem::path& executable,
    const std::string& busSocketPath, const Environment& extraEnvironment, LineHandler onLine, ExitHandler onExit)
{
    const std::string program = executable.string();
    Pipe out = makePipe(program);
    Pipe err = makePipe(program);
    const pid_t pid = Spawner::spawn(program, {},
        environment(serviceId, busSocketPath, extraEnvironment, ProcessEnvironment::current()),
        executable.parent_path().string(), out.write.get(), err.write.get(), true);

    std::optional<ProcessHandle> handle = ProcessHandle::open(pid);
    if (!handle) {
        // Our own unreaped child always has a handle unless the system offers none.
        const int code = errno;
        ::kill(pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        throw SpawnError(program, code);
    }
    out.write.reset();
    err.write.reset();

    auto process = std::make_shared<ServiceProcess>(Key(), std::move(serviceId), std::move(*handle));
    try {
        serviceThread("output-" + process->serviceId_,
            [out = std::move(out.read), err = std::move(err.read), stop = ServiceThreads::instance().stopSignal(),
                onLine = std::move(onLine)]() mutable { readOutput(std::move(out), std::move(err), stop, onLine); })
            .detach();
        serviceThread("reaper-" + process->serviceId_, [process, onExit = std::move(onExit)] {
            onExit(process, process->process_.reap().value_or(0));
        }).detach();
    } catch (const std::system_error& error) {
        process->signal(SIGKILL);
        (void)process->process_.reap();
        throw SpawnError(program, error.code().value());
    }
    return process;
}

} // namespace mirvalo
