/*
 * Plays the radio end of a serial port in memory, so an Engine can poll scripted timers. Written
 * bytes are cut into frames, recorded and answered on the writing thread; the answers enter a
 * queue that the reader empties on another thread, at once or, when paced, as the clock reaches
 * each line's due time. One mutex guards the queues and flags, and whoever queues lines waits,
 * within a limit, until the reader has taken them and come back. The rig joins clock, modem and
 * Engine, and stops the daemon before letting them go.
 */
#include "fake_modem.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/daemon.h"
#include "engine/engine_control.h"
#include "engine_fixture.h"
#include "radio/protocol.h"
#include "pty_modem.h"

namespace talven::testing {

void PacedClock::sleep_ms(int64_t ms) {
    // The hook runs before the clock moves, so it must add the length of the sleep itself to know
    // when the sleep ends.
    if (on_sleep) on_sleep(ms);
    if (ms > 0) {
        now_.fetch_add(ms * 1000);
        slept_.fetch_add(ms);
    }
    // The real pause is the same for every length, and a sleep of zero still takes it, so a
    // polling loop gives way to other threads.
    std::this_thread::sleep_for(real_pause_);
}

bool PacedClock::wait_ms(int64_t ms, const StopSignal& stop) {
    while (ms > 0) {
        if (stop.raised()) return true;
        // A wait of 120 ms becomes sleeps of 50, 50 and 20.
        const int64_t step = std::min<int64_t>(ms, 50);
        sleep_ms(step);
        ms -= step;
    }
    // Catches a stop raised during the last step, and one already raised when ms is zero or less.
    return stop.raised();
}

// The halves of one opening. Each counts itself held until destroyed; the
// reader also ends with an error once the modem is killed.
class FakeReader final : public PortReader {
public:
    FakeReader(std::shared_ptr<FakeModem> modem, uint64_t generation) : modem_(std::move(modem)), gen_(generation) {}
    ~FakeReader() override {
        std::lock_guard lock(modem_->mu_);
        --modem_->held_;
    }
    IoResult<size_t> read(uint8_t* buf, size_t len) override {
        std::unique_lock lock(modem_->mu_);
        // Counting the call before waiting tells a writer blocked in answer or deliver_until that
        // the reader is back, and so is done with the lines of its previous read.
        ++modem_->reads_;
        modem_->cv_.notify_all();
        // The 20 ms are real time, not the modem's clock. A kill or a newer opening ends the wait
        // even while reads are held.
        modem_->cv_.wait_for(lock, std::chrono::milliseconds(20), [&] {
            return ((!modem_->inbox_.empty() || modem_->opening_noise_) && !modem_->reads_held_) ||
                   modem_->kill_text_ ||
                   modem_->generation_ != gen_;
        });
        // This comes before any byte is taken: when several openings are let in, an old reader
        // would otherwise eat the input meant for the new one.
        if (modem_->generation_ != gen_) return io_fail(IoErrorKind::Other, "superseded opening");
        if (modem_->kill_text_) return io_fail(IoErrorKind::Other, *modem_->kill_text_);
        if (modem_->opening_noise_ && !modem_->reads_held_) {
            // The noise is given once per opening and goes ahead of any answer already queued.
            modem_->opening_noise_ = false;
            modem_->inbox_.insert(0, "\r\n");
        }
        if (modem_->inbox_.empty() || modem_->reads_held_) return io_fail(IoErrorKind::TimedOut, "timed out");
        // A small buffer leaves the rest queued: 10 bytes read with a len of 4 arrive as 4, 4 and
        // 2, and only the third read counts as draining.
        const size_t n = std::min(len, modem_->inbox_.size());
        std::copy_n(modem_->inbox_.begin(), n, buf);
        modem_->inbox_.erase(0, n);
        // Keeps the number of the emptying read. If that was read 8, the waiting writer goes on
        // only when read 9 has begun.
        if (modem_->inbox_.empty()) modem_->drained_at_ = modem_->reads_;
        return n;
    }

    size_t queued() override {
        std::lock_guard lock(modem_->mu_);
        return modem_->inbox_.size();
    }

private:
    std::shared_ptr<FakeModem> modem_;
    uint64_t gen_;
};

class FakeWriter final : public PortWriter {
public:
    explicit FakeWriter(std::shared_ptr<FakeModem> modem) : modem_(std::move(modem)) {}
    ~FakeWriter() override {
        std::lock_guard lock(modem_->mu_);
        --modem_->held_;
    }
    IoResult<size_t> write(const uint8_t* data, size_t len) override {
        {
            // The lock ends with this block because handle_written takes the same mutex, which
            // cannot be locked twice by one thread.
            std::lock_guard lock(modem_->mu_);
            if (modem_->write_error_) return io_fail(IoErrorKind::Other, *modem_->write_error_);
        }
        modem_->handle_written(std::string(reinterpret_cast<const char*>(data), len));
        return len;
    }
    IoResult<void> flush() override { return {}; }

private:
    std::shared_ptr<FakeModem> modem_;
};

std::shared_ptr<FakeModem> FakeModem::make(std::shared_ptr<Clock> clock) {
    return std::make_shared<FakeModem>(std::move(clock));
}

PortOpener FakeModem::opener() {
    // The opener does not keep the modem alive. Once the modem is gone, opening fails as if the
    // port did not exist.
    std::weak_ptr<FakeModem> weak = shared_from_this();
    return std::make_shared<std::function<IoResult<PortHalves>(const std::string&)>>(
        [weak](const std::string&) -> IoResult<PortHalves> {
            auto self = weak.lock();
            if (!self) return fail_with(io_error_from_errno(ENOENT));
            std::lock_guard lock(self->mu_);
            // Noted before any refusal, so failed attempts are listed too.
            self->attempts_ms_.push_back(self->clock_->now_ms());
            if (!self->present_) return fail_with(io_error_from_errno(ENOENT));
            // One remaining half is enough to keep the port busy; both the reader and the writer
            // must be destroyed first.
            if (self->exclusive_ && self->held_ > 0) return fail_with(io_error_from_errno(EBUSY));
            ++self->opens_;
            // Cuts off the reader of an earlier opening, which sees the changed number at its next
            // check.
            ++self->generation_;
            // One for each half made below; their destructors take these off again.
            self->held_ += 2;
            self->kill_text_.reset();
            // Half a line written through an earlier opening must not join the first frame of this
            // one.
            self->pending_.clear();
            // What a port delivers right after opening: the reader drops it.
            // It comes with the first read rather than waiting in the queue,
            // so a reader thread slow to start (in real time, while this
            // clock runs fast) does not hold the first poll's quiet air.
            self->inbox_.clear();
            self->opening_noise_ = true;
            PortHalves halves;
            halves.reader = std::make_unique<FakeReader>(self, self->generation_);
            halves.writer = std::make_unique<FakeWriter>(self);
            return halves;
        });
}

void FakeModem::add_timer(uint32_t n, FakeTimer timer) {
    std::lock_guard lock(mu_);
    timers_[n] = std::move(timer);
}

void FakeModem::add_time(uint32_t n, std::string time) {
    std::lock_guard lock(mu_);
    // A number not added before gets a timer here, with the default bib and a good battery.
    timers_[n].times.push_back(std::move(time));
}

void FakeModem::kill(std::string text) {
    std::lock_guard lock(mu_);
    // The text stays set, so every further read fails as well, until a successful opening clears
    // it.
    kill_text_ = std::move(text);
    cv_.notify_all();
}

void FakeModem::set_present(bool present) {
    std::lock_guard lock(mu_);
    // Only later openings are affected; a port already open goes on working, so unplugging it also
    // takes a kill.
    present_ = present;
}

void FakeModem::set_exclusive(bool exclusive) {
    std::lock_guard lock(mu_);
    exclusive_ = exclusive;
}

void FakeModem::fail_writes(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    write_error_ = std::move(text);
}

void FakeModem::hold_reads(bool held) {
    std::lock_guard lock(mu_);
    reads_held_ = held;
    // Also wakes a writer waiting for its answer to be taken, which would otherwise sit out its
    // time limit.
    cv_.notify_all();
}

std::vector<SentFrame> FakeModem::frames() const {
    std::lock_guard lock(mu_);
    return frames_;
}

std::vector<std::string> FakeModem::payloads() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& f : frames_) out.push_back(f.payload);
    return out;
}

size_t FakeModem::frame_count() const {
    std::lock_guard lock(mu_);
    return frames_.size();
}

std::vector<std::string> FakeModem::garbage() const {
    std::lock_guard lock(mu_);
    return garbage_;
}

std::vector<int64_t> FakeModem::open_attempts_ms() const {
    std::lock_guard lock(mu_);
    return attempts_ms_;
}

int FakeModem::opens() const {
    std::lock_guard lock(mu_);
    return opens_;
}

int FakeModem::held_halves() const {
    std::lock_guard lock(mu_);
    return held_;
}

void FakeModem::handle_written(const std::string& bytes) {
    // Read once, so all frames completed by one write carry the same time.
    const int64_t at = clock_->now_us();
    std::vector<std::string> payloads;
    {
        std::lock_guard lock(mu_);
        pending_ += bytes;
        size_t end;
        // A write may hold several lines or part of one. A tail without CR LF stays in pending_
        // until a later write completes it.
        while ((end = pending_.find("\r\n")) != std::string::npos) {
            std::string line = pending_.substr(0, end + 2);
            pending_.erase(0, end + 2);
            auto frame = parse_frame(line);
            if (!frame || frame->fields.size() != 1 || line.front() != '{') {
                garbage_.push_back(line);
                continue;
            }
            frames_.push_back({frame->fields[0], at});
            payloads.push_back(frame->fields[0]);
        }
    }
    // Runs with the mutex free, since answer locks it again. The frames are already recorded when
    // on_frame is called.
    for (const auto& p : payloads) {
        if (on_frame) on_frame(p);
        answer(p);
    }
}

void FakeModem::push(const std::string& payload) {
    if (line_us_ <= 0) {
        inbox_ += build_frame(payload);
        return;
    }
    // Lines queue behind one another. At 100 ms per line and a clock at about 5000 ms, two lines
    // fall due at 5100 and 5200; one pushed at 5150 then gets 5300, while one pushed after a quiet
    // spell at 9000 gets 9100.
    last_due_us_ = std::max(last_due_us_, clock_->now_us()) + line_us_;
    scheduled_.emplace_back(last_due_us_, build_frame(payload));
}

void FakeModem::pace_lines(int64_t ms) {
    std::lock_guard lock(mu_);
    line_us_ = ms * 1000;
}

// Due times only grow, so scheduled_ is in order and the search can end at the first line still to
// come.
void FakeModem::deliver_until(int64_t until_us) {
    std::unique_lock lock(mu_);
    size_t due = 0;
    while (due < scheduled_.size() && scheduled_[due].first <= until_us) inbox_ += scheduled_[due++].second;
    // Sleeps during which nothing arrives cost no extra real time.
    if (due == 0) return;
    scheduled_.erase(scheduled_.begin(), scheduled_.begin() + static_cast<long>(due));
    cv_.notify_all();
    // Waiting releases the mutex so the reader can get in, which means the reader must be on
    // another thread. The limit is real time and passes without an error if nobody reads.
    cv_.wait_for(lock, std::chrono::milliseconds(2000),
                 [&] { return kill_text_ || reads_held_ || (inbox_.empty() && reads_ > drained_at_); });
}

void FakeModem::answer(const std::string& payload) {
    std::unique_lock lock(mu_);
    // The mutex is held from here to the comparison below, so a larger inbox can only come from
    // this answer.
    const size_t before = inbox_.size();
    unsigned n = 0;
    unsigned long long r = 0;
    if (std::sscanf(payload.c_str(), "TK %u %llu", &n, &r) == 2) {
        auto it = timers_.find(n);
        if (it == timers_.end()) return;  // nobody there: silence
        const FakeTimer& t = it->second;
        if (t.low_battery) push(fmt::format("TX {}:Low battery", n));
        // With three times stored, "TK 5 2" brings records 2 and 3, while "TK 5 4" and "TK 5 0"
        // bring "AK5". The lower bound also keeps k - 1 from wrapping.
        if (r >= 1 && r <= t.times.size()) {
            for (size_t k = r; k <= t.times.size(); ++k) push(time_payload(n, static_cast<uint32_t>(k), t.bib, t.times[k - 1]));
        } else {
            push(fmt::format("AK{}", n));
        }
    } else if (payload.rfind("SY ", 0) == 0) {
        // Every timer replies, in rising order of number because the map is sorted.
        for (const auto& [num, timer] : timers_) push(fmt::format("SY-{}:0:00:00.03", num));
    }
    if (inbox_.size() == before) return;  // silence, or paced lines still on their way
    cv_.notify_all();
    // A timer answers well within the poll's wait; on the paced clock that
    // wait is short in real time, so let the reader take the answer and come
    // back for more (the lines are then handled) before the write returns.
    cv_.wait_for(lock, std::chrono::milliseconds(500),
                 [&] { return kill_text_ || reads_held_ || (inbox_.empty() && reads_ > drained_at_); });
}

FakeModemRig::FakeModemRig()
    : clock(std::make_shared<PacedClock>()),
      zone(Zone::named("Europe/Berlin").value()),
      logger(std::make_shared<Logger>(std::nullopt, false, clock, zone)),
      modem(FakeModem::make(clock)),
      notified(std::make_shared<std::atomic<int>>(0)) {
    // Made in the body because notified is declared after engine and so is not yet set while
    // engine is being initialized.
    engine = make_counting_engine(dir.path(), clock, zone, logger, notified, modem->opener());
}

FakeModemRig::~FakeModemRig() {
    // A test may already have released the Engine itself.
    if (engine) {
        std::shared_ptr<Daemon> daemon;
        {
            // The pointer is copied and the lock dropped, so daemon_mu is not held by this thread
            // while the daemon is being stopped.
            std::lock_guard lock(engine->daemon_mu);
            daemon = engine->daemon;
        }
        if (daemon) stop_daemon(*engine);
    }
    engine.reset();
}

void FakeModemRig::configure(const std::function<void(Config&)>& change) {
    std::lock_guard lock(engine->store_mu);
    // The callback runs under store_mu, so it should change only the Config it is given and not
    // call back into the rig's store methods.
    change(engine->store.config);
}

void FakeModemRig::add_device(Device d) {
    std::lock_guard lock(engine->store_mu);
    engine->store.devices.push_back(std::move(d));
}

std::vector<std::string> FakeModemRig::new_logs() {
    auto all = all_logs();
    // If the logger holds fewer entries than were seen before, the range is empty instead of
    // starting past the end.
    std::vector<std::string> out(all.begin() + static_cast<long>(std::min(seen_logs_, all.size())), all.end());
    seen_logs_ = all.size();
    return out;
}

std::vector<std::string> FakeModemRig::all_logs() const {
    std::vector<std::string> out;
    for (const auto& e : logger->log_entries()) out.push_back(log_line(e));
    return out;
}

bool FakeModemRig::logged(const std::string& line) const {
    for (const auto& l : all_logs()) {
        if (l == line) return true;
    }
    return false;
}

RunState FakeModemRig::run() {
    auto lock = lock_run_state(*engine);
    return engine->run;
}

std::shared_ptr<Link> FakeModemRig::daemon_link() {
    std::shared_ptr<Daemon> daemon;
    {
        // The two locks are taken one after the other, never nested; the copied pointer keeps the
        // daemon alive in between.
        std::lock_guard lock(engine->daemon_mu);
        daemon = engine->daemon;
    }
    if (!daemon) return nullptr;
    std::lock_guard lock(daemon->link_mu);
    return daemon->link;
}

bool FakeModemRig::wait_frames(size_t n, int timeout_ms) {
    return poll_until([&] { return modem->frame_count() >= n; }, timeout_ms);
}

void FakeModemRig::let_pass_ms(int64_t ms) {
    // Counts from now: with 300 ms already slept, let_pass_ms(200) waits for 500. It does not
    // sleep on the clock itself, so another thread must, or the expectation fails.
    const int64_t until = clock->slept_ms() + ms;
    EXPECT_TRUE(poll_until([&] { return clock->slept_ms() >= until; }, 5000));
}

void FakeModemRig::pace_answers(int64_t line_ms) {
    modem->pace_lines(line_ms);
    // Plain pointers, because the modem owns the clock: a shared pointer to either held in the
    // clock's own hook would form a cycle that is never freed.
    clock->on_sleep = [modem = modem.get(), clock = clock.get()](int64_t ms) {
        // The clock has not moved yet, so a 50 ms sleep begun at 5000 ms hands over the lines due
        // up to about 5050.
        modem->deliver_until(clock->now_us() + ms * 1000);
    };
}

int threads_named(const std::string& name) {
    int count = 0;
    std::error_code ec;
    // Linux lists one directory per thread here. If the listing cannot be opened, the loop does
    // not run and the count is 0.
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::string comm = read_file(entry.path() / "comm");
        while (!comm.empty() && (comm.back() == '\n' || comm.back() == '\r')) comm.pop_back();
        // Linux cuts thread names to 15 characters, so a longer name finds nothing.
        if (comm == name) ++count;
    }
    return count;
}

bool end_workers(const std::shared_ptr<Engine>& engine) {
    shutdown(engine);
    // A worker marks itself ended under workers_mu after its last pass:
    // seeing that under the same lock orders every pass before what the
    // test does next.
    return poll_until(
        [&] {
            std::lock_guard lock(engine->workers_mu);
            // A worker's flag falls while its thread is still finishing, so the threads must be
            // gone too. They are counted by name in the whole process, so those of another Engine
            // hold this up as well.
            return !engine->worker_running[0] && !engine->worker_running[1] && threads_named("flush") == 0 &&
                   threads_named("upload") == 0;
        },
        10000);
}

}  // namespace talven::testing
