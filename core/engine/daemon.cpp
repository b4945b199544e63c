// The polling daemon: start, stop, and the cycles of the thread "poll".
#include "engine/daemon.h"

#include <pthread.h>

#include <algorithm>
#include <exception>
#include <utility>

#include <fmt/format.h>

#include "radio/protocol.h"
#include "engine/received_lines.h"
#include "store/store_files.h"

namespace talven {
namespace {

std::mutex starter_mu;
PollThreadStarter poll_thread_starter;

std::thread start_poll_thread(std::function<void()> body) {
    PollThreadStarter starter;
    {
        std::lock_guard lock(starter_mu);
        starter = poll_thread_starter;
    }
    if (starter) return starter(std::move(body));
    return std::thread(std::move(body));
}


// The poll thread's own state for its whole life.
struct PollState {
    uint64_t cycle = 0;
    int64_t last_reconnect_ms = 0;
};

// A wait of `ms` that a stop ends at once; true when stopped. One wake-up
// per wait, however long.
bool wait_or_stop(Clock& clock, const Daemon& daemon, int64_t ms) {
    if (daemon.stop_requested.load()) return true;
    if (ms <= 0) return false;
    return clock.wait_ms(ms, daemon.stop_signal) || daemon.stop_requested.load();
}

// The wait after a frame: the reply wait, then on while lines are still
// arriving (from any timer), bounded. The air counts as busy while received
// bytes wait for the reader (in the port's queue or in its hands): on a busy
// machine the reader may lag behind the air, and a poll sent then would ask
// from a record already on its way. Only the time of the last line and the
// reader's backlog are read; the replies themselves are the reader thread's.
void wait_for_quiet_air(Engine& e, Clock& clock, const Daemon& daemon, Link& link) {
    const int64_t began = clock.now_ms();
    if (wait_or_stop(clock, daemon, POLL_REPLY_WAIT_MS)) return;
    for (;;) {
        const int64_t now = clock.now_ms();
        const int64_t bound_left = began + QUIET_AIR_BOUND_MS - now;
        if (bound_left <= 0) return;
        int64_t wait = WAIT_SLICE_MS;  // a lagging reader: look again soon
        if (!link_input_waiting(link)) {
            wait = e.last_line_ms.load() + QUIET_AIR_SETTLE_MS - now;
            if (wait <= 0) return;
        }
        if (wait_or_stop(clock, daemon, std::min(wait, bound_left))) return;
    }
}

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#else
    std::this_thread::yield();
#endif
}

// The busy check and the write are one step under the Link's writer lock, so
// nothing goes out once a modem dialogue has started its guard time.
IoResult<bool> write_frame_unless_busy(Link& link, std::string_view payload) {
    const std::string frame = build_frame(payload);
    return write_bytes_unless_busy(link, reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
}

bool paused(Engine& engine) {
    std::lock_guard lock(engine.run_mu);
    return engine.run.paused;
}

void handle_lost_link(const std::shared_ptr<Engine>& engine, Daemon& daemon, Link& lost, PollState& state) {
    Engine& e = *engine;
    bool first_cycle_of_loss = false;
    {
        std::lock_guard lock(e.run_mu);
        if (!e.run.reconnecting) {
            e.run.reconnecting = true;
            first_cycle_of_loss = true;
        }
    }
    if (first_cycle_of_loss) {
        const std::string why = link_last_error(lost).value_or("port closed");
        log_to(e.logger, LogLevel::Error,
               fmt::format("Lost the modem on {} ({}); trying to reconnect", lost.port_name, why));
        notify_changed(e);
    }

    const int64_t now = now_ms(e);
    if (now - state.last_reconnect_ms < RECONNECT_INTERVAL_MS) return;
    state.last_reconnect_ms = now;

    // The dead Link may still hold its writing half: an exclusively opened
    // port can only be opened again once that is closed.
    close_link(lost);
    auto reopened = open_link(engine, lost.port_name);
    if (!reopened) return;  // not logged; tried again after the interval
    std::shared_ptr<Link> old;
    {
        std::lock_guard lock(daemon.link_mu);
        old = std::exchange(daemon.link, std::move(reopened.value()));
    }
    old.reset();
    {
        std::lock_guard lock(e.run_mu);
        e.run.reconnecting = false;
    }
    log_to(e.logger, LogLevel::Success, fmt::format("Modem reconnected on {}", lost.port_name));
    notify_changed(e);
}

// Returns false when a modem dialogue took the Link before the write, so
// nothing was sent; the request is then put back for a later slot.
bool broadcast_sync(Engine& e, const Daemon& daemon, Link& link, Clock& clock, bool keep_times) {
    if (keep_times) {
        const int64_t now = now_ms(e);
        std::unordered_map<uint32_t, std::pair<int64_t, uint32_t>> pending;
        {
            std::lock_guard lock(e.store_mu);
            for (const Device& d : e.store.devices) {
                if (d.lastRecord && d.lastTime) pending.emplace(d.deviceNum, std::pair{now + KEEP_TIMES_WINDOW_MS, *d.lastRecord});
            }
        }
        std::lock_guard lock(e.run_mu);
        e.run.sync_pending = std::move(pending);
    }

    const SyncPlan plan = plan_sync(clock.now_us());
    const int64_t coarse_us = plan.sleep_until_us - clock.now_us();
    if (coarse_us > 0) clock.sleep_ms((coarse_us + 999) / 1000);
    while (clock.now_us() < plan.write_at_us) cpu_relax();

    const std::string text = sync_broadcast_text(*e.zone, plan.target_us);
    auto sent = write_frame_unless_busy(link, sync_payload(text));
    if (!sent) {
        log_to(e.logger, LogLevel::Error, fmt::format("Failed to send time sync: {}", sent.error().text));
    } else if (!sent.value()) {
        std::lock_guard lock(e.run_mu);
        if (!e.run.sync_request) e.run.sync_request = keep_times;
        return false;
    } else {
        log_to(e.logger, LogLevel::Info, fmt::format("Broadcast time sync: {}", text));
    }
    wait_for_quiet_air(e, clock, daemon, link);
    return true;
}

// One poll slot for timer n; false ends the cycle's loop.
bool poll_slot(Engine& e, const Daemon& daemon, Link& link, Clock& clock, uint32_t n) {
    if (daemon.stop_requested.load()) return false;
    if (paused(e)) return false;
    if (link.busy.load() || !link.alive.load()) return false;

    std::optional<bool> sync;
    {
        std::lock_guard lock(e.run_mu);
        sync = std::exchange(e.run.sync_request, std::nullopt);
    }
    if (sync && !broadcast_sync(e, daemon, link, clock, *sync)) return false;

    uint32_t record = 1;
    {
        std::lock_guard lock(e.store_mu);
        if (const Device* d = find_device(e.store, n); d && d->lastRecord && *d->lastRecord != 0) record = *d->lastRecord;
    }
    auto sent = write_frame_unless_busy(link, poll_payload(n, record));
    if (!sent) {
        log_to(e.logger, LogLevel::Error, fmt::format("Poll error: {}", sent.error().text));
        return false;
    }
    if (!sent.value()) return false;
    wait_for_quiet_air(e, clock, daemon, link);
    return true;
}

void end_cycle(Engine& e, PollState& state) {
    std::vector<std::string> cleared;
    {
        std::lock_guard lock(e.run_mu);
        ++state.cycle;
        cleared = clear_stale_battery_warnings(e.run, now_ms(e));
    }
    for (auto& text : cleared) log_to(e.logger, LogLevel::Success, std::move(text));
    if (!cleared.empty()) notify_changed(e);
}

void poll_cycle(Engine& e, const Daemon& daemon, Link& link, Clock& clock, PollState& state) {
    uint32_t max = 0;
    std::vector<uint32_t> known;
    {
        std::lock_guard lock(e.store_mu);
        max = effective_max_devices(e.store.config.maxDevices);
        known.reserve(e.store.devices.size());
        for (const Device& d : e.store.devices) known.push_back(d.deviceNum);
    }
    for (uint32_t n : poll_list(known, max, state.cycle)) {
        if (!poll_slot(e, daemon, link, clock, n)) break;
    }
    end_cycle(e, state);
}

}  // namespace

void set_poll_thread_starter(PollThreadStarter starter) {
    std::lock_guard lock(starter_mu);
    poll_thread_starter = std::move(starter);
}

std::vector<std::string> clear_stale_battery_warnings(RunState& run, int64_t now_ms) {
    std::vector<std::string> cleared;
    for (auto& [n, slots] : run.battery_warnings) {
        auto& main = slots[BATTERY_MAIN];
        if (main && now_ms - *main >= BATTERY_WARNING_MS) {
            main.reset();
            cleared.push_back(fmt::format("Talven #{}: battery warning cleared", n));
        }
        auto& aux = slots[BATTERY_AUX];
        if (aux && now_ms - *aux >= BATTERY_WARNING_MS) {
            aux.reset();
            cleared.push_back(fmt::format("Talven #{}: auxiliary battery warning cleared", n));
        }
    }
    return cleared;
}

uint32_t effective_max_devices(std::optional<uint32_t> max_devices) {
    const uint32_t max = std::min(max_devices.value_or(DEFAULT_MAX_DEVICES), MAX_DEVICE_NUMBER);
    return max == 0 ? 1 : max;
}

std::optional<uint32_t> next_unknown_device(const std::vector<uint32_t>& known, uint32_t max, uint32_t after) {
    for (uint32_t n = after + 1; n <= max && n > after; ++n) {
        if (std::find(known.begin(), known.end(), n) == known.end()) return n;
    }
    return std::nullopt;
}

std::vector<uint32_t> poll_list(const std::vector<uint32_t>& known, uint32_t max, uint64_t cycle) {
    std::vector<uint32_t> unknown;
    for (auto n = next_unknown_device(known, max, 0); n; n = next_unknown_device(known, max, *n)) unknown.push_back(*n);
    std::vector<uint32_t> list = known;
    if (!unknown.empty()) list.push_back(unknown[cycle % unknown.size()]);
    return list;
}

SyncPlan plan_sync(int64_t t1_us) {
    int64_t ahead = t1_us + 25'000;
    int64_t target = ahead / 10'000 * 10'000;
    if (target > ahead) target -= 10'000;  // floor for times before 1970
    return {target, target - 15'000, target - 13'000};
}

std::string sync_broadcast_text(const Zone& zone, int64_t target_us) {
    return sync_time_text(zone.to_local(target_us + 10'000));
}

void run_daemon(std::weak_ptr<Engine> weak, std::shared_ptr<Daemon> daemon) {
    std::shared_ptr<Clock> clock;
    {
        auto engine = weak.lock();
        if (!engine) return;
        clock = engine->clock;
    }
    PollState state;
    while (!daemon->stop_requested.load()) {
        int64_t wait_ms = IDLE_WAIT_MS;
        {
            auto engine = weak.lock();
            if (!engine) return;
            std::shared_ptr<Link> link;
            {
                std::lock_guard lock(daemon->link_mu);
                link = daemon->link;
            }
            if (!link) {
                // Nothing to poll or reopen; only a stop ends this.
            } else if (!link->alive.load()) {
                handle_lost_link(engine, *daemon, *link, state);
            } else if (!paused(*engine) && !link->busy.load()) {
                poll_cycle(*engine, *daemon, *link, *clock, state);
                wait_ms = CYCLE_PAUSE_MS;
            }
        }  // the Engine is held only weakly between cycles
        wait_or_stop(*clock, *daemon, wait_ms);
    }
}

void daemon_thread_main(std::weak_ptr<Engine> engine, std::shared_ptr<Daemon> daemon) {
    pthread_setname_np(pthread_self(), "poll");
    const JoinedByStop joined;
    try {
        run_daemon(engine, std::move(daemon));
    } catch (const std::exception& ex) {
        if (auto e = engine.lock()) log_to(e->logger, LogLevel::Error, fmt::format("Poll thread failed: {}", ex.what()));
    } catch (...) {
        if (auto e = engine.lock()) log_to(e->logger, LogLevel::Error, "Poll thread failed");
    }
}

Result<void> start_daemon(const std::shared_ptr<Engine>& engine) {
    ControlLock control(*engine);
    return start_daemon_locked(engine);
}

Result<void> start_daemon_locked(const std::shared_ptr<Engine>& engine) {
    Engine& e = *engine;
    const Config config = get_config(e);
    if (!config.selectedPortPath) return fail("Please select a serial port");
    {
        std::lock_guard lock(e.run_mu);
        if (e.run.running) return {};
    }
    {
        // Times taken now could be saved nowhere.
        std::lock_guard lock(e.store_mu);
        if (e.store.data_dir_lost) return fail("Close this window and start Talven App again: its data folder is gone");
    }
    // A modem dialogue on a temporary Link holds the port; wait for it. The
    // jobs claim the slot under control_mu, which we hold, so once it is seen
    // empty no job can fill it before the open below.
    for (;;) {
        bool taken = false;
        {
            std::lock_guard lock(e.modem_mu);
            taken = e.modem_link != nullptr;
        }
        if (!taken) break;
        e.clock->sleep_ms(START_WAIT_MS);
    }

    const std::string port = *config.selectedPortPath;
    auto opened = open_link(engine, port);
    if (!opened) {
        std::string text = fmt::format("Failed to open port: {}", opened.error().text);
        log_to(e.logger, LogLevel::Error, text);
        return fail(std::move(text));
    }
    std::shared_ptr<Link> link = std::move(opened.value());
    log_to(e.logger, LogLevel::Success, fmt::format("Port {} opened at {} baud", port, SERIAL_BAUD));

    const Config now_config = get_config(e);
    const bool club = now_config.clubUUID && !now_config.clubUUID->empty() && now_config.devicePin &&
                      !now_config.devicePin->empty();
    if (!club) log_to(e.logger, LogLevel::Warn, "Not connected to a Moxen club: times will be stored here but not synced.");

    auto daemon = std::make_shared<Daemon>();
    daemon->link = link;
    {
        std::lock_guard lock(e.run_mu);
        e.run.running = true;
        e.run.started_at = now_ms(e);
        e.run.port = port;
        e.run.reconnecting = false;
        e.run.caught_up.clear();
    }
    std::shared_ptr<Daemon> replaced;
    {
        std::lock_guard lock(e.daemon_mu);
        replaced = std::exchange(e.daemon, daemon);
    }
    replaced.reset();

    std::thread thread;
    std::string start_error;
    try {
        std::weak_ptr<Engine> weak = engine;
        thread = start_poll_thread([weak, daemon] { daemon_thread_main(weak, daemon); });
    } catch (const std::exception& ex) {
        start_error = ex.what();
    } catch (...) {
        start_error = "the poll thread could not be started";
    }
    if (!thread.joinable()) {
        // Nothing would poll: undo the start instead of reporting it running.
        if (start_error.empty()) start_error = "the poll thread could not be started";
        {
            std::lock_guard lock(e.daemon_mu);
            if (e.daemon == daemon) e.daemon.reset();
        }
        {
            std::lock_guard lock(daemon->link_mu);
            stop_link(*daemon->link);
        }
        {
            std::lock_guard lock(e.run_mu);
            e.run.running = false;
            e.run.started_at.reset();
            e.run.reconnecting = false;
        }
        notify_changed(e);
        return fail(std::move(start_error));
    }
    // Named here as well, so the name is in place when the start returns.
    pthread_setname_np(thread.native_handle(), "poll");
    {
        std::lock_guard lock(daemon->thread_mu);
        daemon->thread = std::move(thread);
    }

    change_settings(e, [](Config& c) { c.wasRunning = true; });
    log_to(e.logger, LogLevel::Info, "Talven daemon started");
    notify_changed(e);
    return {};
}

void stop_daemon(Engine& engine) {
    ControlLock control(engine);
    stop_daemon_locked(engine);
}

void stop_daemon_locked(Engine& e) {
    std::shared_ptr<Daemon> daemon;
    {
        std::lock_guard lock(e.daemon_mu);
        daemon = std::exchange(e.daemon, nullptr);
    }
    if (daemon) {
        daemon->stop_requested.store(true);
        daemon->stop_signal.raise();
        {
            std::lock_guard lock(daemon->thread_mu);
            std::thread thread = std::move(daemon->thread);
            if (thread.joinable()) {
                try {
                    if (thread.get_id() == std::this_thread::get_id()) {
                        thread.detach();
                    } else {
                        thread.join();
                    }
                } catch (...) {
                }
            }
        }
        {
            std::lock_guard lock(daemon->link_mu);
            if (daemon->link) stop_link(*daemon->link);
        }
        log_to(e.logger, LogLevel::Info, "Talven daemon stopped");
        daemon.reset();
    }
    {
        std::lock_guard lock(e.run_mu);
        e.run.running = false;
        e.run.started_at.reset();
        e.run.reconnecting = false;
        e.run.sync_request.reset();
    }
    log_to(e.logger, LogLevel::Success, "System stopped");
    notify_changed(e);
}

}  // namespace talven
