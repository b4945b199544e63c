// The Engine: the one shared object of the timing core, and its records.
//
// Ownership: the application state holds the one strong reference; commands
// take strong references for their work; the threads "flush", "upload",
// "poll" and "serial-read" hold weak ones and take a strong one per pass.
//
// Locks, each guarding one record. When held together they are taken in this
// order: control_mu (outside everything), store_mu, run_mu, daemon_mu (and
// inside it a Daemon's link_mu), modem_mu. notifier_mu is a leaf. Nothing
// logs or notifies while holding an Engine lock, except where a header says
// so (settings files are written under store_mu; shutdown logs its save
// failures under store_mu).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "cloud/cloud_hosts.h"
#include "radio/link.h"
#include "base/log.h"
#include "base/clock.h"
#include "platform/port.h"
#include "base/result.h"
#include "base/stop_signal.h"
#include "store/store.h"
#include "base/ui_event.h"

namespace talven {

struct UploadAgent;  // the upload HTTP client's settings (upload.h)

// The Engine's two long-running workers besides polling.
enum class EngineWorker : uint8_t { Flush = 0, Upload = 1 };

struct UploadStatus {
    std::optional<int64_t> lastOkAt;
    std::optional<std::string> lastError;
    std::optional<int64_t> lastErrorAt;
    std::optional<int64_t> retryAt;
};

struct RunState {
    bool running = false;
    bool paused = false;
    bool reconnecting = false;
    std::optional<int64_t> started_at;
    std::optional<std::string> port;
    std::optional<bool> sync_request;  // keep_times of a requested clock sync
    std::unordered_map<uint32_t, int64_t> last_heard;
    std::unordered_map<uint32_t, bool> caught_up;
    std::unordered_map<uint32_t, std::array<std::optional<int64_t>, 2>> battery_warnings;
    std::unordered_map<uint32_t, std::pair<int64_t, uint32_t>> sync_pending;  // deadline ms, record
    // Per timer, the record number missing at the last gap logged: the rest of
    // that answer, and answers that miss it again, log nothing more.
    std::unordered_map<uint32_t, uint64_t> gap_logged;
    UploadStatus upload_status;
    uint64_t upload_batch = 100;
    int64_t retry_delay_ms = 0;
    int64_t next_attempt_ms = 0;
};

struct Daemon {
    std::mutex link_mu;
    std::shared_ptr<Link> link;
    std::mutex thread_mu;
    std::thread thread;
    std::atomic<bool> stop_requested{false};
    // Raised with stop_requested: ends the poll thread's waits at once.
    StopSignal stop_signal;

    // Releasing a Daemon never joins; a handle still joinable (the poll
    // thread dropping the last reference itself) is detached.
    ~Daemon() {
        if (thread.joinable()) thread.detach();
    }
};

struct Engine {
    std::mutex store_mu;
    Store store;
    // The save failures the last "flush" pass had (under store_mu): one that
    // repeats is not logged again.
    std::vector<std::string> save_failures_logged;

    std::mutex run_mu;
    RunState run;

    std::shared_ptr<Logger> logger;
    PortOpener port_opener;

    std::mutex daemon_mu;
    std::shared_ptr<Daemon> daemon;

    std::mutex modem_mu;
    std::shared_ptr<Link> modem_link;

    std::shared_ptr<UploadAgent> upload_agent;

    std::atomic<uint64_t> revision{1};

    // When the last complete line came in from the modem (the Engine's
    // clock, ms), written by the Links' readers; the poll thread waits on
    // it for quiet air before it polls.
    std::atomic<int64_t> last_line_ms{0};

    std::mutex notifier_mu;
    ChangeNotifier notifier;

    std::atomic<bool> shutdown_requested{false};
    // Raised with shutdown_requested (and when the Engine ends), so the
    // workers' waits end at once; they hold it, not the Engine, while waiting.
    // undo_shutdown puts a fresh one in its place under workers_mu: read it
    // with shutdown_signal_now().
    std::shared_ptr<StopSignal> shutdown_signal = std::make_shared<StopSignal>();

    // Whether "flush" and "upload" still run (true until one ends on the
    // shutdown flag; the shell starts both at setup). Guarded by workers_mu,
    // a leaf: a worker that sees the flag marks itself ended under the same
    // hold that undo_shutdown takes to clear the flag, so the undo knows
    // exactly which of them to start again and never runs two of one.
    std::mutex workers_mu;
    std::array<bool, 2> worker_running{true, true};

    // Serialises start, stop, port change, the resume at start-up and the
    // modem jobs' claim of the modem slot; taken outside all other locks,
    // through ControlLock, which also keeps the thread that holds it here.
    std::mutex control_mu;
    std::atomic<std::thread::id> control_holder{};

    std::shared_ptr<Clock> clock;
    std::shared_ptr<const Zone> zone;
    CloudHosts hosts;

    Engine() = default;
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
    ~Engine();  // release_engine

    // Control operations (engine_control.cpp).
    Result<void> request_sync(bool keep_times);
    void resume();
    void set_max_devices(uint32_t n);
    void set_always_on_top(bool on);
    void set_theme(std::string theme);

    // Called by a worker at the start of each pass: true once the Engine is
    // shut down, and the worker then counts as ended.
    bool worker_should_end(EngineWorker worker);
    std::shared_ptr<StopSignal> shutdown_signal_now();
};

struct EngineParts {
    Store store;
    std::shared_ptr<Logger> logger;
    PortOpener port_opener;
    std::shared_ptr<UploadAgent> upload_agent;
    std::shared_ptr<Clock> clock;        // default: system clock
    std::shared_ptr<const Zone> zone;    // default: Zone::local()
    CloudHosts hosts;
};

// Builds the Engine with the initial RunState (upload_batch 100, all else
// empty), revision 1, no notifier.
std::shared_ptr<Engine> make_engine(EngineParts parts);

// Logs a failure that reached the top of a thread's loop, at ERROR, once
// per kind: "{failure_text}: {what}", or the bare text without `what`.
void log_failure_once(Engine& engine, const char* failure_text, const char* what);

// Runs `work`; an exception it throws is logged by log_failure_once and
// reported as false, so the calling thread goes on.
template <class F>
bool run_logging_failure(Engine& engine, const char* failure_text, F&& work) {
    try {
        work();
        return true;
    } catch (const std::exception& e) {
        log_failure_once(engine, failure_text, e.what());
    } catch (...) {
        log_failure_once(engine, failure_text, nullptr);
    }
    return false;
}

// Sets shutdown_requested and wakes the workers' waits.
void request_shutdown(Engine& engine);

// Raises revision, then calls the notifier (if any) with Changed. First
// stop_if_data_folder_lost: a change saved under the store lock by its own
// code (a sync's lastClockSync, the club change) is notified.
void notify_changed(Engine& engine);
void set_notifier(Engine& engine, ChangeNotifier notifier);
Config get_config(Engine& engine);
int64_t now_ms(const Engine& engine);
int64_t now_us(const Engine& engine);
// Opens a Link on `port_name` through the Engine's PortOpener whose received
// lines go to handle_line (each noted in last_line_ms first); the reader
// holds the Engine only weakly.
IoResult<std::shared_ptr<Link>> open_link(const std::shared_ptr<Engine>& engine, const std::string& port_name);

inline std::unique_lock<std::mutex> lock_run_state(Engine& engine) { return std::unique_lock(engine.run_mu); }

// Holds control_mu for its scope. Any save made meanwhile may be the first
// to find the data folder replaced; as it lets go, it stops communication
// for that (stop_for_replaced_folder), so no holder leaves it unhandled.
class ControlLock {
public:
    explicit ControlLock(Engine& engine);
    ~ControlLock();
    ControlLock(const ControlLock&) = delete;
    ControlLock& operator=(const ControlLock&) = delete;

private:
    Engine& engine_;
};

// Called after a change was saved or shown, with no Engine lock held: when
// a save has found the data folder replaced and nothing has stopped for it
// yet, stops communication for it now (stop_for_replaced_folder). It never
// waits for control_mu: while a thread holds that, the holder acts as it
// lets go (ControlLock), the calling thread's own hold included. A thread
// that stopping joins (see JoinedByStop) leaves it to the next flush pass.
// Cheap when nothing was found.
void stop_if_data_folder_lost(Engine& engine);

// Marks the calling thread, for the guard's life, as one that stopping
// communication joins: "poll", and "serial-read" while it handles a line.
// Such a thread never stops communication itself.
class JoinedByStop {
public:
    JoinedByStop();
    ~JoinedByStop();
    JoinedByStop(const JoinedByStop&) = delete;
    JoinedByStop& operator=(const JoinedByStop&) = delete;

private:
    bool was_;
};

// The settings change under the store lock (change_settings_locked, in
// store.h, is the form for a caller that already holds it), then
// stop_if_data_folder_lost, since its save may find the folder replaced.
// Returns whether the settings changed.
template <class F>
bool change_settings(Engine& engine, F&& change) {
    bool changed = false;
    {
        std::lock_guard lock(engine.store_mu);
        changed = change_settings_locked(engine.store, std::forward<F>(change));
    }
    stop_if_data_folder_lost(engine);
    return changed;
}

}  // namespace talven
