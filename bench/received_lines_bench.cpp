// handle_line for a new time (from a timer without and with a known clock
// sync) and for a repeated last record, with 1,000 and
// 100,000 times already stored: the cost must not grow with the store.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "base/log.h"
#include "radio/protocol.h"
#include "engine/received_lines.h"

namespace talven {
namespace {

constexpr uint32_t TIMER = 1;
constexpr size_t BATCH = 1000;  // new times handled between two resets

std::string line_for(uint32_t r, const std::string& bib, const std::string& time) {
    return build_frame(fmt::format("{}\t{}\t1\t1\t1\tT\t{}\t{}", TIMER, r, bib, time));
}

std::string time_text(size_t i) {
    return fmt::format("{}:{:02}:{:02}.{:04}", i / 3600 % 24, i / 60 % 60, i % 60, i / 86400 % 10000);
}

struct BenchEngine {
    std::filesystem::path dir;
    std::shared_ptr<Engine> engine;
    size_t stored = 0;

    // `synced`: the timer acknowledged a clock sync, so its times are read
    // with the offset of that sync.
    explicit BenchEngine(size_t n, bool synced = false) : stored(n) {
        dir = std::filesystem::temp_directory_path() / fmt::format("talven-bench-{}-{}", getpid(), n);
        std::filesystem::create_directories(dir);
        EngineParts parts;
        parts.store.data_dir = dir;
        for (size_t i = 0; i < n; ++i) {
            Record r{TIMER, static_cast<uint32_t>(i + 1), "1", "old", static_cast<int64_t>(i) * 1000, 0, "T",
                     RecordStatus::Local, std::nullopt};
            add_record(parts.store, std::move(r));
        }
        parts.store.devices.push_back(Device{TIMER, std::nullopt, static_cast<uint32_t>(n), "9:00:00.0000",
                                             std::nullopt, std::nullopt,
                                             synced ? std::optional<int64_t>{1'717'243'200'000} : std::nullopt});
        parts.logger = std::make_shared<Logger>(std::nullopt, false);
        auto zone = Zone::named("Europe/Berlin");
        parts.zone = zone.ok() ? zone.value() : Zone::utc();
        engine = make_engine(std::move(parts));
        reset();
    }

    // Back to `stored` times, positioned at the last of them.
    void reset() {
        std::lock_guard lock(engine->store_mu);
        Store& s = engine->store;
        for (size_t i = stored; i < s.records.size(); ++i) s.record_keys.erase(record_key(s.records[i]));
        s.records.resize(stored);
        // Cut behind the Store's back, so both indexes are rebuilt here,
        // outside the timing, not by the first line after the reset.
        s.record_order.rebuild(s.records);
        invalidate_record_index(s);
        (void)find_last_acquired(s, TIMER, 1);  // rebuilds the index
        Device& d = *find_device(s, TIMER);
        d.lastRecord = static_cast<uint32_t>(stored);
        d.lastTime = "9:00:00.0000";
        s.devices_dirty = s.records_dirty = false;
    }

    ~BenchEngine() {
        {
            std::lock_guard lock(engine->store_mu);
            engine->store.devices_dirty = engine->store.records_dirty = false;
        }
        engine.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

void new_times(benchmark::State& state, bool synced) {
    BenchEngine b(static_cast<size_t>(state.range(0)), synced);
    std::vector<std::string> lines;
    for (size_t i = 0; i < BATCH; ++i)
        lines.push_back(line_for(static_cast<uint32_t>(b.stored + 1 + i), "new", time_text(i)));
    size_t i = 0;
    for (auto _ : state) {
        if (i == BATCH) {
            state.PauseTiming();
            b.reset();
            i = 0;
            state.ResumeTiming();
        }
        handle_line(*b.engine, lines[i++]);
    }
    state.counters["stored"] = static_cast<double>(b.stored);
    // Sanity: every line of the last batch was stored as a new time.
    std::lock_guard lock(b.engine->store_mu);
    state.counters["added"] = static_cast<double>(b.engine->store.records.size() - b.stored);
    state.counters["batch"] = static_cast<double>(i);
}

void BM_NewTime(benchmark::State& state) { new_times(state, false); }
void BM_NewTimeSyncedTimer(benchmark::State& state) { new_times(state, true); }

void BM_RepeatedLastRecord(benchmark::State& state) {
    BenchEngine b(static_cast<size_t>(state.range(0)));
    const std::string line = line_for(static_cast<uint32_t>(b.stored), "old", "9:00:00.0000");
    for (auto _ : state) handle_line(*b.engine, line);
    state.counters["stored"] = static_cast<double>(b.stored);
}

BENCHMARK(BM_NewTime)->Arg(1000)->Arg(100000);
BENCHMARK(BM_NewTimeSyncedTimer)->Arg(1000)->Arg(100000);
BENCHMARK(BM_RepeatedLastRecord)->Arg(1000)->Arg(100000);

}  // namespace
}  // namespace talven
