// A radio modem with scripted timers behind a PortOpener, in memory: the
// program's frames are parsed as they are written and answered the way the
// timers answer (records from the one asked for, "AK" when there is none,
// "SY-" after a clock sync, a battery line ahead of each answer), and every
// frame is kept with the clock's time of its write. The port is exclusive:
// it opens only while no half of an earlier opening is still held. A test can
// kill the open port (its reader fails) and unplug it (opens fail).
//
// PacedClock: a Clock whose time moves only when someone sleeps on it (by
// the time slept) or reads it (by a tick per read, so busy waits end), with a
// short real pause per sleep so polling threads do not spin. Thread-safe.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "fake_clock.h"
#include "base/log.h"
#include "platform/port.h"
#include "temp_dir.h"

namespace talven::testing {

class PacedClock final : public Clock {
public:
    explicit PacedClock(int64_t start_us = FakeClock::DEFAULT_START_US, int64_t tick_us = 1,
                        std::chrono::microseconds real_pause = std::chrono::microseconds(200))
        : now_(start_us), tick_(tick_us), real_pause_(real_pause) {}

    int64_t now_us() const override { return now_.fetch_add(tick_) + tick_; }
    void sleep_ms(int64_t ms) override;
    // In sleeps of at most 50 ms, the stop looked at before each: a real
    // wait ends at any moment on a stop, and paced lines come in during it,
    // so they are handed over (and stamped) within 50 ms of their time.
    bool wait_ms(int64_t ms, const StopSignal& stop) override;

    void set_now_us(int64_t us) { now_.store(us); }
    int64_t slept_ms() const { return slept_.load(); }
    // Called at the start of every sleep with its length (on the sleeping
    // thread); set it before the threads that sleep are started.
    std::function<void(int64_t)> on_sleep;

private:
    mutable std::atomic<int64_t> now_;
    const int64_t tick_;
    const std::chrono::microseconds real_pause_;
    std::atomic<int64_t> slept_{0};
};

struct SentFrame {
    std::string payload;
    int64_t at_us = 0;  // the clock's time when the frame was written
};

struct FakeTimer {
    std::vector<std::string> times;  // device time texts; record k is times[k-1]
    bool low_battery = false;
    std::string bib = "7";
};

class FakeModem : public std::enable_shared_from_this<FakeModem> {
public:
    static std::shared_ptr<FakeModem> make(std::shared_ptr<Clock> clock);
    explicit FakeModem(std::shared_ptr<Clock> clock) : clock_(std::move(clock)) {}

    // Opens any name while the port is present and free.
    PortOpener opener();

    void add_timer(uint32_t n, FakeTimer timer);
    void add_time(uint32_t n, std::string time);

    // The open port's reader fails with `text` at its next read.
    void kill(std::string text);
    // While absent every open fails with "No such file or directory".
    void set_present(bool present);
    // Whether an opening is refused while an earlier one is held (the
    // default); a pseudo-terminal or the simulator lets several in.
    void set_exclusive(bool exclusive);
    // While set, every write fails with this text (nothing is taken).
    void fail_writes(std::optional<std::string> text);
    // While held, reads take nothing (they time out) and the received bytes
    // wait in the port's queue, as for a reader lagging on a busy machine.
    void hold_reads(bool held);

    std::vector<SentFrame> frames() const;
    std::vector<std::string> payloads() const;
    size_t frame_count() const;
    // Bytes written that did not form a valid frame.
    std::vector<std::string> garbage() const;
    // The clock's time (ms) of every call of the opener, and how many opened.
    std::vector<int64_t> open_attempts_ms() const;
    int opens() const;
    // Halves of all openings that are still held (0, 1 or 2).
    int held_halves() const;

    // While `ms` > 0, an answer's lines reach the reader one per `ms` of the
    // clock, after the lines of earlier answers, as on a slow radio link;
    // deliver_until hands over those due by then and returns once the
    // reader has taken them and come back for more (so they are handled).
    // pace_rig_clock makes every sleep of the rig's clock call it.
    void pace_lines(int64_t ms);
    void deliver_until(int64_t until_us);

    // Called with every parsed payload, inside the write (the Link's writer
    // lock is held): keep it to atomics.
    std::function<void(const std::string&)> on_frame;

private:
    friend class FakeReader;
    friend class FakeWriter;
    void handle_written(const std::string& bytes);
    void answer(const std::string& payload);
    void push(const std::string& line);  // caller holds mu_

    std::shared_ptr<Clock> clock_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::string inbox_;  // bytes waiting for the program's reader
    std::string pending_;  // written bytes not yet ending in CR LF
    std::optional<std::string> kill_text_;
    std::optional<std::string> write_error_;
    bool present_ = true;
    bool exclusive_ = true;
    bool reads_held_ = false;
    bool opening_noise_ = false;  // "\r\n" for the first read of an opening
    int held_ = 0;
    int opens_ = 0;
    uint64_t generation_ = 0;
    uint64_t reads_ = 0;       // calls of the reader's read
    uint64_t drained_at_ = 0;  // the read that emptied the inbox
    std::vector<int64_t> attempts_ms_;
    std::vector<SentFrame> frames_;
    std::vector<std::string> garbage_;
    std::map<uint32_t, FakeTimer> timers_;
    int64_t line_us_ = 0;
    int64_t last_due_us_ = 0;
    std::vector<std::pair<int64_t, std::string>> scheduled_;  // due time, whole line
};

// An Engine on a PacedClock in Europe/Berlin, a fresh data folder, a memory
// logger, a counting notifier, and a FakeModem as its port opener.
class FakeModemRig {
public:
    FakeModemRig();
    ~FakeModemRig();

    TempDir dir;
    std::shared_ptr<PacedClock> clock;
    std::shared_ptr<const Zone> zone;
    std::shared_ptr<Logger> logger;
    std::shared_ptr<FakeModem> modem;
    std::shared_ptr<Engine> engine;
    std::shared_ptr<std::atomic<int>> notified;  // Changed events received

    // Sets selectedPortPath (and the other settings given) without notifying.
    void configure(const std::function<void(Config&)>& change);
    void add_device(Device d);
    // Log lines ("LEVEL message") since the last call.
    std::vector<std::string> new_logs();
    std::vector<std::string> all_logs() const;
    bool logged(const std::string& line) const;
    RunState run();
    std::shared_ptr<Link> daemon_link();
    // Waits (bounded, in real time) until the modem holds `n` frames.
    bool wait_frames(size_t n, int timeout_ms = 5000);
    // Lets the poll thread's clock pass at least `ms` of sleeping.
    void let_pass_ms(int64_t ms);
    // Answers take `line_ms` per line (see FakeModem::pace_lines), delivered
    // as the poll thread sleeps. Call before the daemon starts.
    void pace_answers(int64_t line_ms);

private:
    size_t seen_logs_ = 0;
};

// Threads of this process named `name` (Linux thread names).
int threads_named(const std::string& name);

// Shuts the Engine down and waits (bounded) until both workers have marked
// themselves ended and no "flush" or "upload" thread is left. A test process runs its static destructors (the zone data
// among them) when it returns, so a test ends the workers it started.
bool end_workers(const std::shared_ptr<Engine>& engine);

}  // namespace talven::testing
