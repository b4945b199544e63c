/*
 * Runs a program directly, without a shell, collects its stdout and stderr in memory where asked,
 * and waits for it to end. run_child opens a pipe for each captured stream, spawns the child with
 * the pipes as its descriptors 1 and 2, drains both together and only then reaps the child. That
 * order matters: a child waited for first could block forever on a full pipe. A failed start comes
 * back as an error, while an exit code or signal is part of a successful outcome.
 */
#include "platform/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "platform/port.h"

extern char** environ;

namespace talven {
namespace {

// Owns both ends; -1 marks one that is closed or was never opened, so the destructor fits every
// return of run_child, whichever streams are captured.
struct Pipe {
    int read = -1;
    int write = -1;
    ~Pipe() { close_both(); }
    void close_both() {
        if (read >= 0) ::close(read);
        if (write >= 0) ::close(write);
        read = write = -1;
    }
};

struct Captured {
    int fd = -1;
    std::string* into = nullptr;
    size_t limit = 0;
};

// Reads both captured streams to their end.
void drain(Captured a, Captured b) {
    char buf[16 * 1024];
    while (a.fd >= 0 || b.fd >= 0) {
        pollfd fds[2];
        int n = 0;
        Captured* which[2];
        for (Captured* c : {&a, &b}) {
            // A stream that has ended or isn't captured takes no slot, so `which` maps each poll
            // slot back to its stream.
            if (c->fd < 0) continue;
            fds[n] = pollfd{c->fd, POLLIN, 0};
            which[n++] = c;
        }
        if (::poll(fds, static_cast<nfds_t>(n), -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        for (int i = 0; i < n; ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            ssize_t got = ::read(which[i]->fd, buf, sizeof buf);
            if (got < 0 && errno == EINTR) continue;
            if (got <= 0) {
                which[i]->fd = -1;
                continue;
            }
            std::string& into = *which[i]->into;
            // Output past the limit is still read, then dropped, so the child doesn't block on a
            // full pipe. With a limit of 100 and 90 bytes stored, a read of 50 appends 10.
            size_t room = which[i]->limit > into.size() ? which[i]->limit - into.size() : 0;
            into.append(buf, std::min(room, static_cast<size_t>(got)));
        }
    }
}

}  // namespace

Result<ChildOutcome> run_child(const ChildCommand& command) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(command.program.c_str()));
    for (const auto& a : command.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (command.env) {
        for (const auto& e : *command.env) envp.push_back(const_cast<char*>(e.c_str()));
        envp.push_back(nullptr);
    }

    Pipe out, err;
    for (auto [stream, pipe] : {std::pair{command.out, &out}, std::pair{command.err, &err}}) {
        if (stream != ChildStream::Capture) continue;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return fail(fmt::format("Couldn't start {}: {}", command.program, os_error_text(errno)));
        pipe->read = fds[0];
        pipe->write = fds[1];
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    auto route = [&](ChildStream stream, const Pipe& pipe, int target) {
        if (stream == ChildStream::Drop) posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_WRONLY, 0);
        // The duplicate doesn't inherit O_CLOEXEC: it survives the exec, while the pipe's original
        // descriptors close there.
        if (stream == ChildStream::Capture) posix_spawn_file_actions_adddup2(&actions, pipe.write, target);
    };
    route(command.out, out, 1);
    route(command.err, err, 2);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, command.program.c_str(), &actions, nullptr, argv.data(),
                           command.env ? envp.data() : environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(fmt::format("Couldn't start {}: {}", command.program, os_error_text(rc)));
    // drain sees the end of a stream only once no write end is open, so the parent's own must go
    // first.
    if (out.write >= 0) ::close(std::exchange(out.write, -1));
    if (err.write >= 0) ::close(std::exchange(err.write, -1));

    ChildOutcome outcome;
    drain(Captured{out.read, &outcome.out, command.capture_limit}, Captured{err.read, &outcome.err, command.capture_limit});
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return fail(fmt::format("Couldn't wait for {}: {}", command.program, os_error_text(errno)));
    }
    if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
    return outcome;
}

std::vector<std::string> system_tool_env() { return {"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL=C"}; }

// Trailing blanks and line ends go first, so "one\ntwo \r\n\n" gives "two"; text of nothing else
// gives an empty string.
std::string last_line(std::string_view text) {
    size_t end = text.find_last_not_of(" \t\r\n");
    if (end == std::string_view::npos) return {};
    text = text.substr(0, end + 1);
    size_t start = text.find_last_of('\n');
    return std::string(start == std::string_view::npos ? text : text.substr(start + 1));
}

}  // namespace talven
