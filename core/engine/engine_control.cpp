// The control operations of the Engine and the jobs that start and stop
// communication.
#include "engine/engine_control.h"

#include <algorithm>
#include <array>
#include <exception>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "engine/daemon.h"
#include "engine/flush_worker.h"
#include "engine/upload_worker.h"
#include "store/store_files.h"

namespace talven {
namespace {

void log_sync_queued(Engine& e, bool keep_times) {
    log_to(e.logger, LogLevel::Info,
           fmt::format("Time sync queued for the next poll window ({})",
                       keep_times ? "keeping original times" : "re-sending adjusted times"));
}

// Set on a thread that stopping communication joins (JoinedByStop).
thread_local bool joined_by_stop = false;

bool holds_control(const Engine& engine) { return engine.control_holder.load() == std::this_thread::get_id(); }

// Marks control_mu, locked by this thread, as held by it.
struct HeldControl {
    Engine& engine;
    explicit HeldControl(Engine& e) : engine(e) { e.control_holder.store(std::this_thread::get_id()); }
    ~HeldControl() { engine.control_holder.store(std::thread::id{}); }
    HeldControl(const HeldControl&) = delete;
    HeldControl& operator=(const HeldControl&) = delete;
};

// Takes a data folder found replaced and not yet acted on, and stops for it:
// communication ends, wasRunning is cleared (in memory: nothing more is
// written), and the log and the window say why. Waits for control_mu only
// when `wait`; returns whether it acted.
bool stop_for_lost_folder(Engine& engine, bool wait) {
    if (!engine.store.data_dir_lost_unhandled.load()) return false;
    std::unique_lock control(engine.control_mu, std::defer_lock);
    if (wait) control.lock();
    else if (!control.try_lock()) return false;  // its holder acts as it lets go
    std::string folder;
    {
        const HeldControl held(engine);
        {
            std::lock_guard lock(engine.store_mu);
            if (!take_data_folder_lost(engine.store)) return false;  // taken by another
            folder = engine.store.data_dir.string();
        }
        bool running = false;
        {
            std::lock_guard lock(engine.run_mu);
            running = engine.run.running;
        }
        if (running) stop_daemon_locked(engine);
        change_settings(engine, [](Config& c) { c.wasRunning = false; });
    }
    control.unlock();
    log_to(engine.logger, LogLevel::Error,
           fmt::format("Communication stopped: close this window and start Talven App again to go on with the "
                       "folder now at {}",
                       folder));
    notify_changed(engine);
    return true;
}

}  // namespace

Result<void> Engine::request_sync(bool keep_times) {
    {
        std::lock_guard lock(run_mu);
        if (!run.running) return fail("System not running");
        if (run.paused) return fail("Resume the modem to sync clocks");
        run.sync_request = keep_times;
    }
    log_sync_queued(*this, keep_times);
    return {};
}

void Engine::resume() {
    {
        std::lock_guard lock(run_mu);
        run.paused = false;
    }
    log_to(logger, LogLevel::Success, "Modem resumed");
    notify_changed(*this);
}

void Engine::set_max_devices(uint32_t n) {
    const uint32_t max = std::clamp<uint32_t>(n, 1, MAX_DEVICE_NUMBER);
    change_settings(*this, [max](Config& c) { c.maxDevices = max; });
    notify_changed(*this);
}

void Engine::set_always_on_top(bool on) {
    change_settings(*this, [on](Config& c) { c.alwaysOnTop = on; });
}

void Engine::set_theme(std::string theme) {
    change_settings(*this, [&theme](Config& c) { c.theme = std::move(theme); });
    notify_changed(*this);
}

Result<void> start_job(const std::shared_ptr<Engine>& engine) { return start_daemon(engine); }

Result<void> stop_job(const std::shared_ptr<Engine>& engine) {
    ControlLock control(*engine);
    stop_daemon_locked(*engine);
    change_settings(*engine, [](Config& c) { c.wasRunning = false; });
    return {};
}

// The timers keep their times for the copy that goes on with the folder.
bool stop_for_replaced_folder(Engine& engine) { return stop_for_lost_folder(engine, true); }

void stop_if_data_folder_lost(Engine& engine) {
    if (!engine.store.data_dir_lost_unhandled.load() || joined_by_stop || holds_control(engine)) return;
    (void)stop_for_lost_folder(engine, false);
}

ControlLock::ControlLock(Engine& engine) : engine_(engine) {
    engine.control_mu.lock();
    engine.control_holder.store(std::this_thread::get_id());
}

ControlLock::~ControlLock() {
    engine_.control_holder.store(std::thread::id{});
    engine_.control_mu.unlock();
    if (joined_by_stop) return;
    try {
        (void)stop_for_replaced_folder(engine_);
    } catch (...) {
        // Left for the next flush pass, which tries again.
    }
}

JoinedByStop::JoinedByStop() : was_(std::exchange(joined_by_stop, true)) {}
JoinedByStop::~JoinedByStop() { joined_by_stop = was_; }

Result<void> set_port_job(const std::shared_ptr<Engine>& engine, std::optional<std::string> path, bool manual) {
    Engine& e = *engine;
    // One step for the whole change, so no start or stop lands between the
    // look at `running` and the restart.
    ControlLock control(e);
    bool was_running = false;
    {
        std::lock_guard lock(e.run_mu);
        was_running = e.run.running;
    }
    change_settings(e, [&](Config& c) {
        c.selectedPortPath = path;
        if (manual) c.manualPort = path;
        c.modemNetwork.reset();
    });
    if (path) log_to(e.logger, LogLevel::Success, fmt::format("Selected port: {}", *path));
    notify_changed(e);

    if (!was_running) return {};
    stop_daemon_locked(e);
    if (!path) return {};
    return start_daemon_locked(engine);
}

void resume_on_start(const std::shared_ptr<Engine>& engine, bool sync_clocks_first) {
    Engine& e = *engine;
    ControlLock control(e);
    const Config config = get_config(e);
    if (!config.wasRunning || !config.selectedPortPath) return;
    log_to(e.logger, LogLevel::Info, "Communication was running when the app closed; starting it again");
    if (sync_clocks_first) {
        // Queued before the poll thread starts, so its first slot syncs
        // before any timer is polled; keeping times, as the day's first
        // sync does.
        {
            std::lock_guard lock(e.run_mu);
            e.run.sync_request = true;
        }
        log_sync_queued(e, true);
    }
    auto started = start_daemon_locked(engine);
    if (!started) {
        std::lock_guard lock(e.run_mu);
        e.run.sync_request.reset();
    }
    if (!started) change_settings(e, [](Config& c) { c.wasRunning = false; });
}

void shutdown(const std::shared_ptr<Engine>& engine) {
    Engine& e = *engine;
    {
        ControlLock control(e);
        bool running = false;
        {
            std::lock_guard lock(e.run_mu);
            running = e.run.running;
        }
        if (running) stop_daemon_locked(e);
    }
    request_shutdown(e);
    {
        std::lock_guard lock(e.store_mu);
        for (auto& text : save_dirty(e.store)) log_to(e.logger, LogLevel::Error, std::move(text));
    }
    // The flush thread has ended: the close's own save may be the first to
    // find the folder replaced.
    (void)stop_for_replaced_folder(e);
}

UnsavedAtClose save_before_close(const std::shared_ptr<Engine>& engine) {
    Engine& e = *engine;
    UnsavedAtClose unsaved;
    std::vector<std::string> failures;
    {
        std::lock_guard lock(e.store_mu);
        Store& store = e.store;
        failures = save_dirty(store);
        unsaved.times = store.unsaved_times.size();
        unsaved.timers = store.devices_dirty;
        if (unsaved.any()) unsaved.reason = why_not_saved(store);
    }
    for (auto& text : failures) log_to(e.logger, LogLevel::Error, std::move(text));
    // Its save may be the first to find the folder replaced: the
    // notification stops for it (stop_if_data_folder_lost).
    notify_changed(e);
    return unsaved;
}

}  // namespace talven

namespace talven {

Result<void> start_worker(const std::shared_ptr<Engine>& engine, EngineWorker worker) {
    const bool flush = worker == EngineWorker::Flush;
    {
        std::lock_guard lock(engine->workers_mu);
        engine->worker_running[static_cast<size_t>(worker)] = true;
    }
    try {
        std::thread thread([weak = std::weak_ptr<Engine>(engine), flush] {
            try {
                if (flush) persist_worker(weak);
                else upload_worker(weak);
            } catch (...) {
                // The loop catches its passes' faults; nothing may escape a thread.
            }
        });
        thread.detach();
    } catch (const std::exception& e) {
        std::lock_guard lock(engine->workers_mu);
        engine->worker_running[static_cast<size_t>(worker)] = false;
        return fail(fmt::format("Couldn't start the {} thread: {}", flush ? "flush" : "upload", e.what()));
    }
    return {};
}

Result<void> undo_shutdown(const std::shared_ptr<Engine>& engine, bool restart_communication) {
    std::array<bool, 2> ended{};
    {
        std::lock_guard lock(engine->workers_mu);
        engine->shutdown_requested.store(false);
        engine->shutdown_signal = std::make_shared<StopSignal>();  // the old one stays raised
        for (size_t i = 0; i < ended.size(); ++i) ended[i] = !engine->worker_running[i];
    }
    Result<void> outcome;
    for (auto worker : {EngineWorker::Flush, EngineWorker::Upload}) {
        if (!ended[static_cast<size_t>(worker)]) continue;
        auto started = start_worker(engine, worker);
        if (!started && outcome) outcome = started;
    }
    if (restart_communication) {
        auto started = start_job(engine);
        if (!started && outcome) outcome = started;
    }
    return outcome;
}

}  // namespace talven
