// Installing the update that waits in the AppState's update slot, from the
// page's install_update or at exit after the final save.
//
// The command does every check first: it takes the update out, verifies its
// signature again, takes the installer out of the package, asks the
// launcher whether it can start one of its kind here and writes it into a
// fresh private folder. Only then, with the launch all that is left, does
// it shut the Engine down. A launch that still fails takes the shutdown back
// (flag cleared, "flush" and "upload" and the communication that ran
// started again) and answers the launch's text. The slot stays in step:
// a verified update that was not installed goes back into `pending` (unless
// a newer one arrived meanwhile), and one that no longer verifies is dropped
// together with its "ready" status.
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
    std::filesystem::path folder;
    std::shared_ptr<InstallerLauncher> launcher;
};

// The signature checked again, exactly as after the download.
Result<void> verify_pending_update(const PendingUpdate& update);
// After verify_pending_update: kind, installer, launcher check, the file.
Result<PreparedInstall> prepare_install(const PendingUpdate& update);
// Starts the installer (the system's launcher then ends the process); a
// failure removes the written folder.
Result<void> launch_install(const PreparedInstall& prepared);

// Verify, prepare, launch, in one go: the exit's last step, after the final
// save, with the update it took out of the slot.
Result<void> install_pending_update(const PendingUpdate& update);

// The command's body. Answers only with an error on this system; null when
// a launcher returned after starting an installer.
Result<void> install_update(App& app, AppState& state);

}  // namespace talven
