/*
 * Opens a link by starting the desktop's opener program as a child and watching it for a limited
 * time. An opener that ends in time is judged by its exit status; one that is still running counts
 * as success and is left to a detached thread, which collects it when it ends. Either way one
 * waitpid takes the child's status, so that it doesn't remain a zombie.
 */
#include "shell/link_opener.h"

#include <fmt/format.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

extern char** environ;

namespace talven {

namespace {

// The child's wait status once it has ended within `wait` (it is then
// reaped), or nothing while it still runs. Without pidfds (a kernel before
// 5.3) the opener is never waited for.
std::optional<int> wait_for_exit(pid_t pid, std::chrono::milliseconds wait) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return std::nullopt;
    // Fixed once, so interrupted polls don't lengthen the wait: with 500 ms allowed and a signal
    // after 200, the next poll gets about 300.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    bool ended = false;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd p{pidfd, POLLIN, 0};
        // Kept at 0 or above, because poll takes a negative timeout as "wait forever".
        const int r = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
        if (r < 0 && errno == EINTR) continue;
        ended = r > 0;
        break;
    }
    ::close(pidfd);
    if (!ended) return std::nullopt;
    int status = 0;
    // The pidfd has reported the end, so this collects the status without a real wait.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return std::nullopt;
    }
    return status;
}

}  // namespace

Result<void> open_with_desktop(const std::string& url, std::chrono::milliseconds wait) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return fail(std::string("couldn't prepare the link opener"));
    // The child keeps only descriptors 0, 1 and 2, so it can't hold the program's files, sockets
    // or devices open after we close them.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::string program = DESKTOP_OPENER;
    // argv needs writable text, hence the copies. The link is a single argument and no shell reads
    // it, so spaces or "&" in it have no special meaning.
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp returns the error number itself, so the text is made from rc and not from
    // errno.
    if (rc != 0) return fail(fmt::format("couldn't start {} ({})", DESKTOP_OPENER, std::strerror(rc)));

    if (auto ended = wait_for_exit(pid, wait)) {
        const int status = *ended;
        if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
        if (WIFEXITED(status)) return fail(fmt::format("{} exited with code {}", DESKTOP_OPENER, WEXITSTATUS(status)));
        return fail(fmt::format("{} was ended by signal {}", DESKTOP_OPENER, WTERMSIG(status)));
    }
    try {
        // Takes the pid by value, since this function has returned by the time the opener ends.
        std::thread([pid] {
            pthread_setname_np(pthread_self(), "link-opener");
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // Without a reaper the child stays a zombie until the program ends.
    }
    // Success here means only that the opener started and didn't fail within `wait`; a later
    // failure isn't reported.
    return {};
}

}  // namespace talven
