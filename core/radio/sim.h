// The simulated modem with two simulated timers behind it: one in-memory
// byte pipe whose writing side answers the modem's command mode and the
// radio frames "TK" (poll) and "SY" (clock sync) at once, inside the write.
//
// Threads: a Link's reader thread calls read on a SimPort; the poll thread
// and the modem dialogues call write through the Link's writer (so the
// order is the Link's writer lock, then Sim::mu); the ticker thread takes
// Sim::mu alone. Sim::mu is a leaf: nothing else is locked, logged or
// notified while it is held, and no read sleeps while holding it.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "platform/port.h"

namespace talven {

struct SimRecord {
    std::string channel;
    std::string record_type;
    std::string bib;
    double time = 0;  // seconds of the timer's day on its own clock; not wrapped
};

struct SimDevice {
    std::vector<SimRecord> records;  // record number = position + 1
    double clock_offset = 0;         // the timer's clock = local time of day + this
    uint32_t number = 0;
    bool low_battery = false;
};

struct SimState {
    std::vector<SimDevice> devices;
    std::deque<uint8_t> to_app;     // sent by the simulator, not read yet
    std::vector<uint8_t> from_app;  // written by the program, not consumed yet
    uint32_t network = 7;
    bool command_mode = false;
};

inline constexpr size_t SIM_READ_MAX_BYTES = 32;
inline constexpr int SIM_READ_TIMEOUT_MS = 50;
inline constexpr int64_t SIM_TICK_MS = 7000;
inline constexpr uint32_t SIM_FIRST_TICK_COUNTER = 100;

struct Sim {
    std::mutex mu;
    std::condition_variable bytes_ready;  // to_app got bytes
    SimState state;
    // The local time of day for clock syncs and ticks; the ticker sleeps on it.
    std::shared_ptr<Clock> clock;
    std::shared_ptr<const Zone> zone;
};

// A SimRecord on channel "1" with record type "0".
SimRecord sim_record(std::string bib, double time);

// The simulator at start: timer 1 (30,000 s behind, three times), timer 2
// (29,000 s behind, low battery, no times), network 7, empty queues.
// Clock and zone default to the system's and the local zone.
std::shared_ptr<Sim> make_sim(std::shared_ptr<Clock> clock = nullptr, std::shared_ptr<const Zone> zone = nullptr);

// One handle on the simulator; open_sim_port gives one as the reading half
// and one as the writing half.
class SimPort final : public PortReader, public PortWriter {
public:
    explicit SimPort(std::shared_ptr<Sim> sim) : sim_(std::move(sim)) {}
    IoResult<size_t> read(uint8_t* buf, size_t len) override;
    // Waits for bytes on bytes_ready until interrupted: an idle simulator
    // costs its reader no wake-ups.
    IoResult<size_t> read_blocking(uint8_t* buf, size_t len) override;
    void interrupt() override;
    size_t queued() override;
    IoResult<size_t> write(const uint8_t* data, size_t len) override;
    IoResult<void> flush() override { return {}; }

private:
    std::shared_ptr<Sim> sim_;
    bool interrupted_ = false;  // guarded by Sim::mu
};

// Any name opens the simulator: queues the noise bytes 00 7F 7E 0D 0A behind
// whatever is unread and returns two handles. Never fails.
IoResult<PortHalves> open_sim_port(const std::shared_ptr<Sim>& sim, const std::string& name);
// open_sim_port as the Engine's PortOpener.
PortOpener sim_port_opener(std::shared_ptr<Sim> sim);

// Up to 32 bytes from the front of to_app, or TimedOut ("timed out") when
// nothing arrives within about 50 ms.
IoResult<size_t> sim_read(Sim& sim, uint8_t* buf, size_t len);
// Takes all bytes and queues every answer before returning; never fails.
size_t sim_write(Sim& sim, const uint8_t* data, size_t len);

// One tick with counter w: a new time (bib w + 1) for timer 2 when w mod 3
// is 2, else timer 1, channel "1" for odd w, else "2".
void sim_tick(Sim& sim, uint32_t w);
// The ticker thread's body: every 7 s (on sim.clock) one tick, w from 100.
// Runs for ever unless `keep_running` is given and returns false (checked
// before each sleep).
void sim_ticker(std::shared_ptr<Sim> sim, std::function<bool()> keep_running = nullptr);

// "HH:MM:SS.ffff" of a record time (wrapped to the day; below 0 or not a
// number counts as 0).
std::string sim_record_time_text(double t);
// "[-]H:MM:SS.ffff" of a clock adjustment (hours not wrapped).
std::string sim_adjustment_text(double a);

}  // namespace talven
