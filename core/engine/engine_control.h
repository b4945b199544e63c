// The control operations the shell drives the engine with: starting and
// stopping communication, choosing the port, resuming at start-up and the
// shutdown at exit. (The Engine's own methods, request_sync and the
// settings, are declared in engine.h and live in engine_control.cpp.)
//
// Threads: the jobs run on the shell's blocking pool, resume_on_start on its
// one-shot thread, shutdown on the exit path; any may run at the same time as
// another. Starting, stopping and changing the port are serialised by
// Engine::control_mu, taken here outside every other Engine lock.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "base/result.h"

namespace talven {

// The result of start_daemon.
Result<void> start_job(const std::shared_ptr<Engine>& engine);
// Stops communication and clears wasRunning; always succeeds.
Result<void> stop_job(const std::shared_ptr<Engine>& engine);
// Once for a data folder found replaced, by whichever save or check found it
// (data_folder_replaced): stops communication, clears wasRunning in memory
// (nothing more is written), logs that and why, and tells the window;
// returns whether it did. Any later call does nothing. Waits for control_mu:
// called with no Engine lock held, never on a thread that stopping joins
// (see stop_if_data_folder_lost for those).
bool stop_for_replaced_folder(Engine& engine);
// Selects the port (also as the manual port when `manual`), forgets the
// modem's network, and restarts communication on it if it was running.
Result<void> set_port_job(const std::shared_ptr<Engine>& engine, std::optional<std::string> path, bool manual);
// Starts communication again when it ran at the last exit; a failed start
// clears wasRunning so the next program start does not try again. With
// `sync_clocks_first` the timers' clocks are synced (keeping times) before
// the first poll, as an operator's first step of the day would.
void resume_on_start(const std::shared_ptr<Engine>& engine, bool sync_clocks_first = false);
// Stops communication (keeping wasRunning), sets the shutdown flag and saves
// timers and times, logging each failed save.
void shutdown(const std::shared_ptr<Engine>& engine);

// What a close would leave on no disk, found by a save made for the close.
struct UnsavedAtClose {
    uint64_t times = 0;         // times added or re-marked since the times file was last written
    bool timers = false;        // the timers' positions are not on disk
    std::string reason;         // the failure of the save that kept them off it
    bool any() const { return times != 0 || timers; }
};
// Saves what is dirty (logging each failure at ERROR, as shutdown does) and
// says what is still not on disk. Communication goes on: a close refused
// because of it keeps the race running. Any thread; takes the store lock.
UnsavedAtClose save_before_close(const std::shared_ptr<Engine>& engine);

// Starts the thread "flush" or "upload" (detached) and counts it as running.
Result<void> start_worker(const std::shared_ptr<Engine>& engine, EngineWorker worker);

// Takes back a shutdown whose exit did not happen (an update's installer
// that failed to start): clears the shutdown flag, starts again whichever of
// "flush" and "upload" has already ended, and, when `restart_communication`,
// starts communication again. Fails with the first failure's text; what
// could be restarted still is.
Result<void> undo_shutdown(const std::shared_ptr<Engine>& engine, bool restart_communication);

}  // namespace talven
