// Running another program and waiting for it, without a shell: the program
// by its path, every argument its own argv entry, the environment given in
// full or inherited, standard input from /dev/null, and each output stream
// inherited, dropped or captured (up to a limit; the rest is read and
// dropped, so a chatty child never blocks on a full pipe).
//
// Threads: blocking; any thread. The child's descriptors other than the
// three standard ones are those the caller left open without O_CLOEXEC.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talven {

enum class ChildStream { Inherit, Drop, Capture };

struct ChildCommand {
    std::string program;            // a path; never looked up on PATH
    std::vector<std::string> args;  // after argv[0], which is `program`
    // "NAME=value" entries replacing the whole environment; none: inherited.
    std::optional<std::vector<std::string>> env;
    ChildStream out = ChildStream::Drop;
    ChildStream err = ChildStream::Drop;
    size_t capture_limit = 64 * 1024;  // per captured stream
};

struct ChildOutcome {
    int exit_code = -1;  // -1 when a signal ended it
    int signal = 0;
    std::string out;
    std::string err;
    bool succeeded() const { return exit_code == 0; }
};

// Fails only when the child could not be started ("Couldn't start {}: {}");
// a child that runs and fails is an outcome.
Result<ChildOutcome> run_child(const ChildCommand& command);

// The whole environment for a system tool run on another user's behalf,
// with nothing of that user's environment: the system's PATH and the C
// locale.
std::vector<std::string> system_tool_env();

// The last line of `text` that is not blank, without its line end.
std::string last_line(std::string_view text);

}  // namespace talven
