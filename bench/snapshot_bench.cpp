// The snapshot at race-day sizes: 1,000 and 100,000 stored times over 20
// timers, without an open timer and with one. The open timer is the busy
// finish-line timer, with more than 500 times at both sizes, so both send
// the same amount (100 recent, 500 of the open timer) and differ only in
// what is stored. "Snapshot" is the whole command (gathering under the
// locks, then the JSON text); "StoreLockHeld" is the gathering alone, which
// is the span the store lock is held (taken first, released last but for
// the modem slot), so it bounds how long a received line can wait for it.
//
// Run from a Release build. The two sizes should lie close together: what
// is gathered comes from the Store's record order index, not from a walk
// over all times.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>

#include "engine/engine.h"
#include "shell/snapshot.h"

namespace talven {
namespace {

constexpr uint32_t TIMERS = 20;
constexpr uint32_t OPEN_TIMER = 7;
constexpr size_t BUSY_TIMES = 600;

std::shared_ptr<Engine> race_day_engine(size_t times) {
    EngineParts parts;
    parts.store.data_dir = "/nonexistent/talven-bench";
    for (uint32_t n = 1; n <= TIMERS; ++n) {
        Device d;
        d.deviceNum = n;
        d.deviceID = "T" + std::to_string(n);
        d.lastRecord = static_cast<uint32_t>(times);
        d.lastTime = "14:03:07.25";
        add_device(parts.store, std::move(d));
    }
    const int64_t day = 1717200000000000;
    for (size_t i = 0; i < times; ++i) {
        Record r;
        // The first 600 times come from the open timer, the rest from all.
        r.deviceNum = i < BUSY_TIMES ? OPEN_TIMER : static_cast<uint32_t>(1 + i % TIMERS);
        r.recordNum = static_cast<uint32_t>(i + 1);
        r.chnlNum = std::to_string(1 + i % 2);
        r.enteredBib = std::to_string(100 + (i * 7919) % 2000);
        r.microseconds = day + static_cast<int64_t>(i) * 271828;
        r.acquired = r.microseconds + 350000;
        r.recordType = "0";
        if (i % 3 == 0) {
            r.status = RecordStatus::Synced;
            r.syncTime = r.acquired + 4000000;
        }
        add_record(parts.store, std::move(r));
    }
    // Nothing here is ever written.
    parts.store.devices_dirty = false;
    parts.store.records_dirty = false;
    auto engine = make_engine(std::move(parts));
    std::lock_guard lock(engine->run_mu);
    for (uint32_t n = 1; n <= TIMERS; ++n) engine->run.last_heard[n] = 1717243200000;
    return engine;
}

Engine& engine_of(size_t times) {
    static std::shared_ptr<Engine> small = race_day_engine(1'000);
    static std::shared_ptr<Engine> large = race_day_engine(100'000);
    return times == 1'000 ? *small : *large;
}

std::optional<uint32_t> open_timer(int64_t arg) { return arg ? std::optional<uint32_t>(OPEN_TIMER) : std::nullopt; }

void Snapshot(benchmark::State& state) {
    Engine& engine = engine_of(static_cast<size_t>(state.range(0)));
    const auto open = open_timer(state.range(1));
    size_t bytes = 0;
    for (auto _ : state) {
        std::string json = snapshot_json(gather_snapshot(engine, open));
        bytes = json.size();
        benchmark::DoNotOptimize(json);
    }
    state.counters["json_bytes"] = static_cast<double>(bytes);
}

void StoreLockHeld(benchmark::State& state) {
    Engine& engine = engine_of(static_cast<size_t>(state.range(0)));
    const auto open = open_timer(state.range(1));
    for (auto _ : state) {
        auto snap = gather_snapshot(engine, open);
        benchmark::DoNotOptimize(snap);
    }
}

BENCHMARK(Snapshot)->ArgNames({"times", "open"})->ArgsProduct({{1'000, 100'000}, {0, 1}})->Unit(benchmark::kMicrosecond);
BENCHMARK(StoreLockHeld)
    ->ArgNames({"times", "open"})
    ->ArgsProduct({{1'000, 100'000}, {0, 1}})
    ->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talven
