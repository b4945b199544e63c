#include "base/log.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <fmt/format.h>

namespace talven {

namespace {
constexpr const char* LEVEL_WORDS[] = {"INFO", "SUCCESS", "WARN", "ERROR"};
constexpr const char* LEVEL_JSON[] = {"info", "success", "warn", "error"};
// A byte outside the four levels reads as INFO rather than out of bounds.
size_t level_index(LogLevel level) { return static_cast<size_t>(level) < 4 ? static_cast<size_t>(level) : 0; }
}  // namespace

const char* log_level_word(LogLevel level) { return LEVEL_WORDS[level_index(level)]; }
const char* log_level_json(LogLevel level) { return LEVEL_JSON[level_index(level)]; }

namespace {

// The user's alone: the log names the account, the club and the upload
// host. A log left readable by an earlier version is tightened too.
int open_for_append(const std::filesystem::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0 && (st.st_mode & 077) != 0) (void)::fchmod(fd, 0600);
    return fd;
}

std::string format_stamp(const LocalDateTime& t) {
    return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}:{:02}.{:03}", t.date.year, t.date.month, t.date.day, t.hour,
                       t.minute, t.second, t.micros / 1000);
}

std::string format_line(const LocalDateTime& t, LogLevel level, const std::string& message) {
    return fmt::format("{} {} {}\n", format_stamp(t), log_level_word(level), message);
}

}  // namespace

struct Logger::Impl {
    std::shared_ptr<Clock> clock;
    std::shared_ptr<const Zone> zone;
    bool echo = false;

    mutable std::mutex file_mu;
    std::filesystem::path path;
    int fd = -1;

    mutable std::mutex ring_mu;
    std::deque<LogEntry> ring;

    std::mutex listener_mu;
    LogListener listener;

    std::mutex once_mu;  // a leaf, released before logging
    std::unordered_set<std::string> once_seen;

    // Lines left out of the file since the last one that went in, said in
    // the file as soon as it takes a line again. Under file_mu.
    uint64_t lost = 0;
    LocalDateTime lost_from{}, lost_to{};
    // Where a line cut short begins when it could not be cut away at once;
    // cut away before anything else is written.
    std::optional<off_t> cut_at;

    // Unbuffered and without fsync, so each line is in the file as soon as
    // log() returns, even if the process dies right after; and one write of
    // the whole line, so a line is in the file whole or not at all: one cut
    // short (a full disk, a size limit) is cut away again, never left for
    // the next line to be glued on. Called with file_mu held.
    bool append_line(const std::string& line) {
        if (cut_at) {
            if (::ftruncate(fd, *cut_at) != 0) return false;
            cut_at.reset();
        }
        struct stat st {};
        if (::fstat(fd, &st) != 0) return false;  // could not be cut back
        ssize_t n = 0;
        do {
            n = ::write(fd, line.data(), line.size());
        } while (n < 0 && errno == EINTR);
        if (n == static_cast<ssize_t>(line.size())) return true;
        if (n > 0 && ::ftruncate(fd, st.st_size) != 0) cut_at = st.st_size;
        return false;
    }

    std::string lost_note() const {
        if (lost == 1) return fmt::format("1 log line could not be written at {}", format_stamp(lost_from));
        return fmt::format("{} log lines could not be written between {} and {}", lost, format_stamp(lost_from),
                           format_stamp(lost_to));
    }

    // Called with file_mu held.
    void append_and_rotate(const std::string& line, const LocalDateTime& at) {
        if (fd < 0) return;
        // The note comes first, so the file stays in order of time; without
        // it the line is not written either.
        if (lost != 0 && append_line(format_line(at, LogLevel::Warn, lost_note()))) lost = 0;
        if (lost != 0 || !append_line(line)) {
            if (lost++ == 0) lost_from = at;
            lost_to = at;
        }
        // A cut-off line still waiting to be cut away stays in this file.
        if (cut_at) return;
        struct stat st {};
        if (::fstat(fd, &st) != 0) return;
        if (static_cast<uint64_t>(st.st_size) <= LOG_ROTATE_BYTES) return;
        std::filesystem::path rotated = path;
        rotated.replace_extension("log.1");
        // A failed rename is ignored: the path is reopened all the same and
        // the next line tries again.
        (void)::rename(path.c_str(), rotated.c_str());
        const int reopened = open_for_append(path);
        if (reopened < 0) return;  // keep writing to the old file; retried after the next line
        ::close(fd);
        fd = reopened;
    }
};

Logger::Logger(std::optional<std::filesystem::path> path, bool echo, std::shared_ptr<Clock> clock,
               std::shared_ptr<const Zone> zone)
    : impl_(std::make_unique<Impl>()) {
    impl_->clock = clock ? std::move(clock) : system_clock();
    impl_->zone = zone ? std::move(zone) : Zone::local();
    impl_->echo = echo;
    if (path) {
        impl_->fd = open_for_append(*path);
        if (impl_->fd >= 0) impl_->path = std::move(*path);
    }
}

Logger::~Logger() {
    if (impl_ && impl_->fd >= 0) ::close(impl_->fd);
}

void Logger::log(LogLevel level, std::string message) {
    // The log never reports failure: not even running out of memory or a
    // listener that throws may reach the caller.
    try {
        LogEntry entry;
        entry.at = impl_->clock->now_ms();
        entry.level = level;
        entry.message = std::move(message);
        const LocalDateTime local = impl_->zone->to_local(impl_->clock->now_us());
        const std::string line = format_line(local, level, entry.message);

        if (impl_->echo) {
            (void)std::fwrite(line.data(), 1, line.size(), stderr);
        }
        {
            std::lock_guard<std::mutex> lock(impl_->file_mu);
            impl_->append_and_rotate(line, local);
        }
        {
            std::lock_guard<std::mutex> lock(impl_->ring_mu);
            impl_->ring.push_back(entry);
            while (impl_->ring.size() > LOG_RING_CAPACITY) impl_->ring.pop_front();
        }
        {
            std::lock_guard<std::mutex> lock(impl_->listener_mu);
            if (impl_->listener) impl_->listener(entry);
        }
    } catch (...) {
    }
}

void Logger::log_once(LogLevel level, std::string message) {
    try {
        {
            std::lock_guard<std::mutex> lock(impl_->once_mu);
            if (impl_->once_seen.size() >= LOG_ONCE_KINDS) return;
            if (!impl_->once_seen.insert(message).second) return;
        }
        log(level, std::move(message));
    } catch (...) {
    }
}

void Logger::set_listener(LogListener listener) {
    LogListener old;
    {
        std::lock_guard<std::mutex> lock(impl_->listener_mu);
        old = std::exchange(impl_->listener, std::move(listener));
    }
    // `old` is released here, outside the lock, in case its captures do work
    // when they go.
}

std::vector<LogEntry> Logger::log_entries() const {
    std::lock_guard<std::mutex> lock(impl_->ring_mu);
    return {impl_->ring.begin(), impl_->ring.end()};
}

bool Logger::has_file() const {
    std::lock_guard<std::mutex> lock(impl_->file_mu);
    return impl_->fd >= 0;
}

}  // namespace talven
