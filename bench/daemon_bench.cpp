// What the poll thread costs while it searches 99 numbers where no timer
// answers, on the system clock with its real waits; and how long a stop takes.
// Counters: poll_cpu_pct (the "poll" thread alone), process_cpu_pct (with the
// Link's reader on an idle port), stop_ms (wall time of stop_daemon).
#include <benchmark/benchmark.h>
#include <pthread.h>
#include <stdlib.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "engine/daemon.h"
#include "engine/engine.h"

namespace {

using namespace talven;

// An idle port: reads time out after the port's time-out, writes vanish.
class SilentReader final : public PortReader {
public:
    // Nothing notifies cv_, so the wait ends at the time-out, or earlier on a spurious wake-up;
    // either way the caller gets TimedOut and no bytes.
    IoResult<size_t> read(uint8_t*, size_t) override {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, std::chrono::milliseconds(PORT_TIMEOUT_MS));
        return io_fail(IoErrorKind::TimedOut, "timed out");
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
};

class SilentWriter final : public PortWriter {
public:
    // Reports the full length as written, so the caller never sees a short write.
    IoResult<size_t> write(const uint8_t*, size_t len) override { return len; }
    IoResult<void> flush() override { return {}; }
};

// Works for a thread's or a process's CPU clock alike: 2 s and 500000000 ns give 2.5. Callers use
// the difference of two readings.
double cpu_seconds(clockid_t id) {
    timespec ts{};
    clock_gettime(id, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void BM_IdlePollThreadWith99AbsentTimers(benchmark::State& state) {
    // mkdtemp replaces the X's in place, so the template has to be a writable array.
    char tmpl[] = "/tmp/talven-bench-XXXXXX";
    const std::filesystem::path dir = mkdtemp(tmpl);
    EngineParts parts;
    parts.store.data_dir = dir;
    parts.store.config.maxDevices = 99;
    parts.store.config.selectedPortPath = "idle";
    parts.logger = std::make_shared<Logger>(std::nullopt, false);
    // Each open builds a fresh pair of halves, so no state carries over from one opening to the
    // next.
    parts.port_opener = std::make_shared<std::function<IoResult<PortHalves>(const std::string&)>>(
        [](const std::string&) -> IoResult<PortHalves> {
            return PortHalves{std::make_unique<SilentReader>(), std::make_unique<SilentWriter>()};
        });
    auto engine = make_engine(std::move(parts));

    const auto run_for = std::chrono::milliseconds(state.range(0));
    for (auto _ : state) {
        if (!start_daemon(engine).ok()) {
            // SkipWithError doesn't leave the loop by itself; the break does, and the clean-up
            // after the loop still runs.
            state.SkipWithError("start failed");
            break;
        }
        clockid_t poll_clock{};
        {
            // Takes daemon_mu before thread_mu, and holds both only while the thread's handle is
            // turned into a clock id, so the measured window runs without these locks.
            std::lock_guard slot(engine->daemon_mu);
            std::lock_guard lock(engine->daemon->thread_mu);
            pthread_getcpuclockid(engine->daemon->thread.native_handle(), &poll_clock);
        }
        const double poll0 = cpu_seconds(poll_clock);
        const double proc0 = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID);
        const auto wall0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(run_for);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        // Read before stop_daemon: a thread's CPU clock can be read only while that thread exists.
        const double poll = cpu_seconds(poll_clock) - poll0;
        const double proc = cpu_seconds(CLOCK_PROCESS_CPUTIME_ID) - proc0;

        const auto stop0 = std::chrono::steady_clock::now();
        stop_daemon(*engine);
        const double stop_ms =
            std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stop0).count();

        // Share of one core over the window: 0.05 s of CPU in 5 s of wall time gives 1.0. The
        // process figure can pass 100 when several threads are busy.
        state.counters["poll_cpu_pct"] = 100.0 * poll / wall;
        state.counters["process_cpu_pct"] = 100.0 * proc / wall;
        state.counters["stop_ms"] = stop_ms;
    }
    // Drops this reference to the engine before its data folder is deleted; the error_code
    // overload keeps a failed removal from throwing.
    engine.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}
// The argument is the window in milliseconds, here 5 s. The counters are assigned, not summed, so
// with more iterations only the last window would show.
BENCHMARK(BM_IdlePollThreadWith99AbsentTimers)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The floor under the figure above: a thread doing nothing but the same
// twenty 50 ms sleeps a second, on this machine.
void BM_BareThreadSleepingInWaitSlices(benchmark::State& state) {
    const auto run_for = std::chrono::milliseconds(state.range(0));
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        // The lambda holds stop by reference, so the thread must be joined before the iteration's
        // scope ends.
        std::thread sleeper([&] {
            while (!stop.load()) std::this_thread::sleep_for(std::chrono::milliseconds(WAIT_SLICE_MS));
        });
        clockid_t id{};
        pthread_getcpuclockid(sleeper.native_handle(), &id);
        const double cpu0 = cpu_seconds(id);
        const auto wall0 = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(run_for);
        const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - wall0).count();
        // The thread's clock is read while the sleeper still runs, hence before stop is set.
        state.counters["thread_cpu_pct"] = 100.0 * (cpu_seconds(id) - cpu0) / wall;
        stop.store(true);
        // Waits for the sleep in progress to end, about one slice at most; destroying a thread
        // that is still joinable would terminate the program.
        sleeper.join();
    }
}
BENCHMARK(BM_BareThreadSleepingInWaitSlices)->Arg(5000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
