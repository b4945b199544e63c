// One running copy per user, without a session bus: the first copy holds an
// exclusive lock on "{identifier}.lock" and listens on "{identifier}.sock",
// both in $XDG_RUNTIME_DIR (or a private folder under /tmp without it). A
// later copy finds the lock held, sends its arguments and working directory
// to the socket, waits for the running copy to take them (at most 10 s) and
// ends with 0 before any set-up.
//
// The lock is a flock(2) on an open descriptor kept for the life of the
// process, so the kernel releases it however the process ends; a socket
// file left by a killed copy is replaced by the next first copy.
//
// Threads: claim() on the main thread before anything else; the listener
// thread "instance" accepts hand-overs and calls the callback on that
// thread (the caller passes it on to the main loop).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"

namespace talven::gtk {

struct SecondLaunch {
    std::vector<std::string> args;
    std::string cwd;
};

// Where the lock and the socket live: $XDG_RUNTIME_DIR when it is set and
// absolute, else /tmp/{identifier}-{uid} (made 0700, refused when another
// user owns it).
Result<std::filesystem::path> instance_folder(const std::string& identifier);

class SingleInstance {
public:
    enum class Outcome {
        First,      // this copy runs; call listen()
        HandedOver, // another copy runs and has taken the arguments
        Unguarded,  // no lock could be made or taken (unguarded_reason() says why)
    };

    SingleInstance(std::filesystem::path folder, std::string identifier);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Claims the lock, or hands `launch` to the running copy. The error is
    // only for a running copy (one that holds the lock) that did not take
    // the arguments within `wait`; a lock file that cannot be made or
    // locked says nothing of another copy and gives Unguarded.
    Result<Outcome> claim(const SecondLaunch& launch, std::chrono::milliseconds wait = std::chrono::seconds(10));
    const std::string& unguarded_reason() const { return unguarded_reason_; }

    // First copy only: binds the socket and starts the thread "instance",
    // which calls `on_launch` for each later copy once it has answered it.
    Result<void> listen(std::function<void(SecondLaunch)> on_launch);

private:
    Result<void> hand_over(const SecondLaunch& launch, std::chrono::milliseconds wait);

    std::filesystem::path folder_;
    std::string identifier_;
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    std::string unguarded_reason_;
};

// The wire form of a hand-over (JSON {"args": [...], "cwd": "..."}).
std::string encode_launch(const SecondLaunch& launch);
Result<SecondLaunch> decode_launch(const std::string& text);

}  // namespace talven::gtk
