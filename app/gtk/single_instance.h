// One running copy per data folder, whatever the environment it was started
// in (a desktop session, ssh, su, cron or a service): the first copy holds an
// exclusive lock on "{identifier}.lock" in the data folder and listens on
// "{identifier}.sock" beside it. A later copy on the same data folder finds
// the lock held, sends its arguments and working directory to the socket,
// waits for the running copy to take them (at most 10 s) and ends with 0
// before any other set-up. Nothing is kept under /tmp or in the runtime
// folder, where another user could make the name first.
//
// The data folder must be a folder of this user's that no other user can
// enter (no group or other bits); when it is not, or no lock can be made or
// taken there, claim() fails and the program does not start: it cannot know
// that no other copy runs on that data.
//
// A socket's path is at most 107 bytes; for a data folder with a longer
// path the socket is reached through the folder's descriptor
// ("/proc/self/fd/{fd}/{identifier}.sock").
//
// The lock is a flock(2) on an open descriptor kept for the life of the
// process, so the kernel releases it however the process ends; a socket
// file left by a killed copy is replaced by the next first copy.
//
// The lock is on the folder the path named at the claim: when that folder is
// removed, or moved away, a later start finds no lock at the path and runs.
// So the claim checks that the path still names the folder it locked, and
// the listener watches the folder's parent (inotify) and says when the path
// no longer names it, so that this copy stops working on a folder that is
// not its own. The folder is held open for the life of the process, so its
// identity (device and inode) is not given to a folder made after it.
//
// Threads: claim() on the main thread before anything else; the listener
// thread "instance" accepts hand-overs and calls the callbacks on that
// thread (the caller passes them on).
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <sys/un.h>

#include "base/result.h"
#include "platform/private_folder.h"

namespace talven::gtk {

struct SecondLaunch {
    std::vector<std::string> args;
    std::string cwd;
};

class SingleInstance {
public:
    enum class Outcome {
        First,      // this copy runs; call listen()
        HandedOver, // another copy runs and has taken the arguments
    };

    // `data_folder`: the folder the copy keeps its data in.
    SingleInstance(std::filesystem::path data_folder, std::string identifier);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // Claims the lock, or hands `launch` to the running copy. Fails when the
    // data folder is not private, no lock can be made or taken there, or a
    // running copy (one that holds the lock) did not take the arguments
    // within `wait`.
    Result<Outcome> claim(const SecondLaunch& launch, std::chrono::milliseconds wait = std::chrono::seconds(10));
    // After a failed claim: whether another copy holds the lock (and so
    // runs), but did not answer.
    bool held_elsewhere() const { return held_elsewhere_; }

    // First copy only: binds the socket and starts the thread "instance",
    // which calls `on_launch` for each later copy once it has answered it,
    // and `on_folder_replaced` once when the data folder was removed or
    // moved away and the path no longer names it.
    Result<void> listen(std::function<void(SecondLaunch)> on_launch,
                        std::function<void()> on_folder_replaced = nullptr);
    // First copy only: the folder it locked.
    FolderIdentity identity() const { return identity_; }

private:
    Result<void> hand_over(const SecondLaunch& launch, std::chrono::milliseconds wait);
    Result<sockaddr_un> socket_address() const;

    std::filesystem::path folder_;
    std::string identifier_;
    int folder_fd_ = -1;  // the data folder, for the life of the process
    int lock_fd_ = -1;
    int listen_fd_ = -1;
    FolderIdentity identity_;
    bool held_elsewhere_ = false;
};

// The wire form of a hand-over (JSON {"args": [...], "cwd": "..."}).
std::string encode_launch(const SecondLaunch& launch);
Result<SecondLaunch> decode_launch(const std::string& text);

}  // namespace talven::gtk
