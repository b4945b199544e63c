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
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/un.h>

#include "base/result.h"
#include "platform/private_folder.h"

namespace talven::gtk {

struct SecondLaunch {
    std::vector<std::string> args;
    std::string cwd;
    // The launcher's activation token (XDG_ACTIVATION_TOKEN, or
    // DESKTOP_STARTUP_ID on X11); empty when it gave none.
    std::string token = {};
};

// Whether `token` may be passed on as an activation token: 1 to 256
// printable ASCII characters (blanks too: a launcher may put the program's
// name in it). Launchers make short ids of that kind; anything else is not
// one and never reaches the toolkit.
bool valid_activation_token(std::string_view token);

// How the running copy's desktop lets it bring its window forward.
enum class RaiseSupport {
    OnRequest,  // on request (an X11 window manager)
    WithToken,  // with the launcher's activation token (Wayland with the activation protocol)
    Never,      // not at all (a Wayland compositor without it)
};

// What the running copy answered a later copy about its window.
enum class WindowForward {
    Brought,      // it was brought to the front
    Asked,        // asked for without a launcher's token: the desktop may only point to it
    NotPossible,  // this desktop does not let a program bring its window forward
    Unknown,      // an older running copy, which does not say
};

// The answer for a later copy with or without a token.
WindowForward window_forward_for(RaiseSupport support, bool has_token);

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

    // After a hand-over: what the running copy said about its window.
    WindowForward forwarded() const { return forwarded_; }

    // First copy only, before listen(): what later copies are told about
    // the window (OnRequest when never called).
    void set_raise_support(RaiseSupport support) { raise_support_ = support; }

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
    RaiseSupport raise_support_ = RaiseSupport::OnRequest;
    WindowForward forwarded_ = WindowForward::Unknown;
};

// The wire form of a hand-over (JSON {"args": [...], "cwd": "...", and
// "token": "..." when there is one}); a token that is not valid refuses the
// whole hand-over. The answer is "ok", then a line that names the
// WindowForward ("front", "asked", "behind"; older copies send none).
std::string encode_launch(const SecondLaunch& launch);
Result<SecondLaunch> decode_launch(const std::string& text);
std::string encode_answer(WindowForward forward);
// Null when the text is not an answer at all.
std::optional<WindowForward> decode_answer(std::string_view text);

}  // namespace talven::gtk
