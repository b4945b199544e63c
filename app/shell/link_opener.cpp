#include "shell/link_opener.h"

#include <fmt/format.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>

extern char** environ;

namespace talven {

Result<void> open_with_desktop(const std::string& url) {
    posix_spawn_file_actions_t actions;
    if (posix_spawn_file_actions_init(&actions) != 0) return fail(std::string("couldn't prepare the link opener"));
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);

    std::string program = DESKTOP_OPENER;
    std::string argument = url;
    char* argv[] = {program.data(), argument.data(), nullptr};
    pid_t pid = 0;
    const int rc = posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return fail(fmt::format("couldn't start {} ({})", DESKTOP_OPENER, std::strerror(rc)));

    try {
        std::thread([pid] {
            pthread_setname_np(pthread_self(), "link-opener");
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }).detach();
    } catch (...) {
        // Without a reaper the child stays a zombie until the program ends.
    }
    return {};
}

}  // namespace talven
