// The polling daemon: the thread "poll" that asks every known timer for its
// new times, tries one unknown number per cycle, broadcasts a requested clock
// sync, expires battery warnings and reopens a lost modem.
//
// Threads: start_daemon and stop_daemon run on the caller's thread and take
// Engine::control_mu themselves (the *_locked forms expect the caller to hold
// it). run_daemon runs on "poll" and never takes control_mu, so stop_daemon
// may join it while holding that lock. The poll thread takes the Daemon's
// link_mu, store_mu and run_mu one at a time and briefly; it holds none while
// it writes, waits, spins, opens a port or logs. It holds the Engine strongly
// only during a cycle; the waits between cycles hold it weakly.
//
// States: Stopped (no Daemon, running false) -> start_daemon -> Running, in
// which each cycle decides afresh between polling, idle (paused or Link busy)
// and reconnecting (Link dead) -> stop_daemon -> Stopped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "base/result.h"

namespace talven {

inline constexpr uint32_t DEFAULT_MAX_DEVICES = 9;
inline constexpr uint32_t MAX_DEVICE_NUMBER = 99;
inline constexpr int64_t POLL_REPLY_WAIT_MS = 400;
// Every wait of the poll thread ends at once on a stop; while received bytes
// wait for a lagging reader, the quiet-air check looks again after this.
inline constexpr int64_t WAIT_SLICE_MS = 50;
inline constexpr int64_t CYCLE_PAUSE_MS = 100;
inline constexpr int64_t IDLE_WAIT_MS = 200;
inline constexpr int64_t RECONNECT_INTERVAL_MS = 2000;
inline constexpr int64_t KEEP_TIMES_WINDOW_MS = 30000;
inline constexpr int64_t START_WAIT_MS = 100;
// The radio is one shared channel: after the reply wait the poll thread
// waits on while lines still arrive or received bytes still wait for the
// reader, until none came for the settle time (about three line times at
// 9600 baud) or the bound has passed since the frame was written, so a poll never queues behind a long answer. The bound
// holds a whole answer of 200 records (about 10 s): a shorter one sends the
// next polls into a late start's answers, and a timer polled again before
// its answer is through sends the rest of it twice. It only keeps polling
// alive on a channel that never goes quiet.
inline constexpr int64_t QUIET_AIR_SETTLE_MS = 150;
inline constexpr int64_t QUIET_AIR_BOUND_MS = 10000;

// Opens the Link on the selected port, marks communication running and starts
// "poll". Does nothing while running. Takes control_mu.
Result<void> start_daemon(const std::shared_ptr<Engine>& engine);
Result<void> start_daemon_locked(const std::shared_ptr<Engine>& engine);
// Stops "poll" and its Link (if running) and resets the run flags. Takes
// control_mu.
void stop_daemon(Engine& engine);
void stop_daemon_locked(Engine& engine);

// Body of "poll": returns when the Daemon is told to stop or the Engine is
// gone. daemon_thread_main names the thread and catches everything.
void run_daemon(std::weak_ptr<Engine> engine, std::shared_ptr<Daemon> daemon);
void daemon_thread_main(std::weak_ptr<Engine> engine, std::shared_ptr<Daemon> daemon);

// The discovery sequence: the smallest number in (after, max] that is not
// in `known`, or nothing when the range is exhausted. Start with after = 0.
std::optional<uint32_t> next_unknown_device(const std::vector<uint32_t>& known, uint32_t max, uint32_t after);
// maxDevices as searched: absent 9, at most 99, 0 counts as 1.
uint32_t effective_max_devices(std::optional<uint32_t> max_devices);
// One cycle's poll list: the known timers in table order, then the unknown
// number at position cycle % count (if any number is unknown).
std::vector<uint32_t> poll_list(const std::vector<uint32_t>& known, uint32_t max, uint64_t cycle);

// Clears every battery warning reported BATTERY_WARNING_MS or more before
// `now_ms` and returns the texts to log, in the order cleared. The caller
// holds run_mu.
std::vector<std::string> clear_stale_battery_warnings(RunState& run, int64_t now_ms);

// The clock-sync instants for a start reading t1 (Unix µs): the 10 ms mark J
// lying 15 to 25 ms ahead, the end of the coarse sleep (J - 15 ms) and the
// end of the spin, at which the frame is written (J - 13 ms).
struct SyncPlan {
    int64_t target_us;
    int64_t sleep_until_us;
    int64_t write_at_us;
};
SyncPlan plan_sync(int64_t t1_us);
// The time carried by the broadcast: local J + 10 ms as "%H:%M:%S.hh".
std::string sync_broadcast_text(const Zone& zone, int64_t target_us);

// Starts the thread "poll"; tests replace it to make the start fail. An
// empty function restores the default (std::thread).
using PollThreadStarter = std::function<std::thread(std::function<void()>)>;
void set_poll_thread_starter(PollThreadStarter starter);

}  // namespace talven
