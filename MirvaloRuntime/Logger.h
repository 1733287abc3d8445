#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace mirvalo {

enum class LogLevel { trace, debug, info, notice, warning, error, critical };

// "trace", "debug", "info", "notice", "warning", "error", "critical".
std::string_view logLevelName(LogLevel level) noexcept;

// Key-value metadata of a log event, kept sorted by key (byte order).
using LogMetadata = std::map<std::string, std::string, std::less<>>;

// A labelled logger. Each event is one line on standard error:
//
//   2026-12-17T10:00:00+0000 info net.kelvandor.mirvalo.agentd: pid=12 root=/x [Supervisor] servicio arrancado
//
// the local time ("%Y-%m-%dT%H:%M:%S%z"), the level, the label and ":", then the metadata
// as key=value pairs sorted by key (when there is any), then the emitting component in
// brackets and the message. A logger starts at level info; events below its level are
// dropped. The logger's own metadata goes with every event; an event's metadata wins over
// it on equal keys. Copies are independent. Logging is thread-safe, one write per line;
// the setters are not: configure a logger before it is shared between threads.
class Logger {
public:
    // Receives one finished line, without its line end. The default writes it to standard
    // error with a single write.
    using Sink = std::function<void(std::string_view line)>;
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    Logger(std::string label, std::string component);

    const std::string& label() const noexcept { return label_; }
    const std::string& component() const noexcept { return component_; }

    LogLevel level() const noexcept { return level_; }
    void setLevel(LogLevel level) noexcept { level_ = level; }

    const LogMetadata& metadata() const noexcept { return metadata_; }
    void setMetadata(std::string key, std::string value);

    // For tests: where lines go, and where the time comes from.
    void setSink(Sink sink);
    void setClock(Clock clock);

    bool isEnabled(LogLevel level) const noexcept { return level >= level_; }

    void log(LogLevel level, std::string_view message, const LogMetadata& metadata = {}) const;

    void trace(std::string_view message, const LogMetadata& metadata = {}) const { log(LogLevel::trace, message, metadata); }
    void debug(std::string_view message, const LogMetadata& metadata = {}) const { log(LogLevel::debug, message, metadata); }
    void info(std::string_view message, const LogMetadata& metadata = {}) const { log(LogLevel::info, message, metadata); }
    void notice(std::string_view message, const LogMetadata& metadata = {}) const { log(LogLevel::notice, message, metadata); }
    void warning(std::string_view message, const LogMetadata& metadata = {}) const { log(LogLevel::warning, message, metadata); }
    void error(std::string_view message, const LogMetadata& metadata = {}) const { log(LogLevel::error, message, metadata); }
    void critical(std::string_view message, const LogMetadata& metadata = {}) const { log(LogLevel::critical, message, metadata); }

    // The line of one event, as it is written (without the line end).
    static std::string formatLine(std::chrono::system_clock::time_point time, LogLevel level,
        std::string_view label, const LogMetadata& metadata, std::string_view component, std::string_view message);

private:
    std::string label_;
    std::string component_;
    LogLevel level_ = LogLevel::info;
    LogMetadata metadata_;
    std::shared_ptr<const Sink> sink_;
    std::shared_ptr<const Clock> clock_;
};

} // namespace mirvalo
