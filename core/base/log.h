// The program's log: talven.log (rotated to talven.log.1 past 5 MiB), an
// in-memory ring of the last 5000 entries for the page, and one listener.
// The file holds whole lines only: a line that cannot be written whole is
// left out, and the next line that can be written is preceded by a WARN
// line saying how many were left out and from when to when.
//
// Threads: any thread may log. Locks, all leaves towards the engine: the
// file lock, the ring lock, the listener lock (taken in that order, one at a
// time), and log_once's lock (released before it logs). The listener is called on the logging thread while the listener
// lock is held, so it must not log. No failure is ever reported to a caller.
#pragma once

#include <cstdint>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "base/clock.h"

namespace talven {

enum class LogLevel : uint8_t { Info = 0, Success = 1, Warn = 2, Error = 3 };

// "INFO", "SUCCESS", "WARN", "ERROR" (the word in a log line).
const char* log_level_word(LogLevel level);
// "info", "success", "warn", "error" (the JSON form).
const char* log_level_json(LogLevel level);

struct LogEntry {
    int64_t at = 0;  // Unix ms
    LogLevel level = LogLevel::Info;
    std::string message;
};

inline constexpr size_t LOG_RING_CAPACITY = 5000;
inline constexpr uint64_t LOG_ROTATE_BYTES = 5242880;
inline constexpr size_t LOG_ONCE_KINDS = 256;

using LogListener = std::function<void(const LogEntry&)>;

class Logger {
public:
    // Opens `path` for appending (created when missing). When it cannot be
    // opened the logger keeps its entries in memory only. `echo` copies each
    // line to standard error. Clock and zone default to the system's.
    Logger(std::optional<std::filesystem::path> path, bool echo,
           std::shared_ptr<Clock> clock = nullptr, std::shared_ptr<const Zone> zone = nullptr);
    ~Logger();
    Logger(const Logger&) = delete;
    Logger& operator=(const Logger&) = delete;

    void log(LogLevel level, std::string message);
    void info(std::string m) { log(LogLevel::Info, std::move(m)); }
    void success(std::string m) { log(LogLevel::Success, std::move(m)); }
    void warn(std::string m) { log(LogLevel::Warn, std::move(m)); }
    void error(std::string m) { log(LogLevel::Error, std::move(m)); }

    // Logs `message` only the first time this text is given, so a failure
    // that repeats in a loop is reported once. Past LOG_ONCE_KINDS distinct
    // texts, new ones are dropped.
    void log_once(LogLevel level, std::string message);

    void set_listener(LogListener listener);
    std::vector<LogEntry> log_entries() const;
    bool has_file() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Logs through `logger` when there is one.
inline void log_to(const std::shared_ptr<Logger>& logger, LogLevel level, std::string message) {
    if (logger) logger->log(level, std::move(message));
}

}  // namespace talven
