// Installing the update that waits in the AppState's update slot, from the
// page's install_update or at exit after the final save.
//
// The command does every check first: it takes the update out, verifies its
// signature again, tells the package's kind and asks whether it can be
// installed here. A Debian package (this build's kind) must be this
// program's package at the update's version, pkexec must exist and the
// running program must be the one the package installed; its signature is
// written beside it for the root helper. A Windows kind has its installer
// taken out and written into a fresh private folder. Only then, with the
// launch all that is left, does it shut the Engine down. The launch of a
// .deb waits for pkexec and, once the package is installed, replaces the
// process with the new program. A launch that fails (or is refused at the
// password prompt) takes the shutdown back (flag cleared, "flush" and
// "upload" and the communication that ran started again) and answers the
// launch's text. The slot stays in step, and the page with it: an update
// that could not be prepared here goes back into `pending` (unless a newer
// one arrived meanwhile); one that no longer verifies, or whose launch
// failed, is dropped together with its "ready" status, and the page is told
// that nothing waits. The next check offers it again.
//
// Threads: install_update runs on a thread of the blocking pool;
// install_pending_update at exit on the main thread. The update lock is
// held only to take or put back `pending` and to clear `status`.
#pragma once

#include <filesystem>
#include <memory>

#include "base/result.h"
#include "shell/app.h"
#include "shell/update/installer.h"

namespace talven {

inline constexpr const char* NO_UPDATE_READY = "no update is ready";

// Everything but the launch: the installer written and its command line.
struct PreparedInstall {
    InstallerCommand command;
    std::filesystem::path folder;  // a written installer's; empty for a .deb
    std::shared_ptr<InstallerLauncher> launcher;
};

// Every check of a verified package that needs no root: its kind must be
// one this system installs and, for a Debian package, it must be this
// program's package at the update's version (a zip archive must hold an
// installer of such a kind). Made once the download is verified, so that a
// package that could never install is never offered, and again before an
// install. Answers the kind.
Result<PackageKind> check_package(const FoundUpdate& update, const UpdatePackage& package);

// The signature checked again, exactly as after the download.
Result<void> verify_pending_update(const PendingUpdate& update);
// After verify_pending_update: check_package, the checks of this system, the files.
Result<PreparedInstall> prepare_install(const PendingUpdate& update);
// Starts the installer (the system's launcher then ends or replaces the
// process); a failure removes a written installer's folder.
Result<void> launch_install(const PreparedInstall& prepared);

// Verify, prepare, launch, in one go, with an update taken out of the slot.
Result<void> install_pending_update(const PendingUpdate& update);

// The exit's last step, after the final save: takes the waiting update out
// and installs it; a failure is logged, and the exit goes on.
void install_update_at_exit(AppState& state);

// The command's body. Answers only with an error on this system; null when
// a launcher returned after starting an installer.
Result<void> install_update(App& app, AppState& state);

}  // namespace talven
