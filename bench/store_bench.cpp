// Saving and loading the stored times, side by side with what they are
// measured against: writing and fsyncing the same bytes with a plain write
// loop, and Python's json.load of the same file.
//
// Run from a Release build; the data folder is under $TMPDIR (or /tmp), so
// point TMPDIR at the disk the program will use.
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "engine/engine.h"
#include "engine/upload_worker.h"
#include "store/purged_keys_json.h"
#include "store/records_json.h"
#include "store/store_files.h"
#include "store/store_load.h"

namespace talven {
namespace {

namespace fs = std::filesystem;

// A race day's times: a few timers, short bibs, about a third synced.
std::vector<Record> race_day(size_t n) {
    std::vector<Record> out;
    out.reserve(n);
    const int64_t day = 1717200000000000;
    for (size_t i = 0; i < n; ++i) {
        Record r;
        r.deviceNum = static_cast<uint32_t>(1 + i % 12);
        r.recordNum = static_cast<uint32_t>(i / 12 + 1);
        r.chnlNum = std::to_string(i % 4);
        r.enteredBib = std::to_string(100 + (i * 7919) % 2000);
        r.microseconds = day + static_cast<int64_t>(i) * 271828;
        r.acquired = r.microseconds + 350000;
        r.recordType.assign(1, '0');
        if (i % 3 == 0) {
            r.status = RecordStatus::Synced;
            r.syncTime = r.acquired + 4000000;
        }
        out.push_back(std::move(r));
    }
    return out;
}

// One folder per size, removed when the program ends.
fs::path bench_folder(size_t n) {
    static struct Folders {
        std::map<size_t, fs::path> made;
        ~Folders() {
            std::error_code ec;
            for (auto& [size, dir] : made) fs::remove_all(dir, ec);
        }
    } folders;
    auto it = folders.made.find(n);
    if (it != folders.made.end()) return it->second;
    const char* base = getenv("TMPDIR");
    std::string tmpl = fmt::format("{}/talven-bench-{}-XXXXXX", base && *base ? base : "/tmp", n);
    if (mkdtemp(tmpl.data()) == nullptr) std::abort();
    return folders.made[n] = tmpl;
}

// The records file of n times, written once per size.
fs::path records_file(size_t n) {
    fs::path dir = bench_folder(n);
    if (!fs::exists(dir / RECORDS_FILE)) {
        Store s;
        s.data_dir = dir;
        s.records = race_day(n);
        s.records_dirty = true;
        if (!save_dirty(s).empty()) std::abort();
    }
    return dir / RECORDS_FILE;
}

void BM_SaveDirty(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    Store s;
    s.data_dir = bench_folder(n) / "save";
    fs::create_directories(s.data_dir);
    s.records = race_day(n);
    size_t bytes = 0;
    for (auto _ : state) {
        s.records_dirty = true;
        auto failures = save_dirty(s);
        if (!failures.empty()) state.SkipWithError(failures[0].c_str());
        bytes += fs::file_size(s.data_dir / RECORDS_FILE);
    }
    state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

// The same bytes, written to one file with write() and fsync(): the disk's
// own speed, which save_dirty is measured against.
void BM_PlainWriteFsync(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const std::string bytes = records_to_json(race_day(n));
    const fs::path path = bench_folder(n) / "plain.json";
    for (auto _ : state) {
        int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        size_t off = 0;
        while (off < bytes.size()) {
            ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
            if (w <= 0) break;
            off += static_cast<size_t>(w);
        }
        ::fsync(fd);
        ::close(fd);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes.size()));
}

void BM_LoadStore(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const fs::path file = records_file(n);
    for (auto _ : state) {
        auto loaded = load_store(file.parent_path());
        if (!loaded || loaded->records.size() != n || !loaded->messages.empty()) state.SkipWithError("load failed");
        benchmark::DoNotOptimize(loaded);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(file)));
}

// Python's json.load of the same file, timed inside the interpreter so its
// start-up is not counted.
void BM_PythonJsonLoad(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const fs::path file = records_file(n);
    const std::string cmd = fmt::format(
        "python3 -c 'import json,sys,time\n"
        "t=time.perf_counter()\n"
        "with open(sys.argv[1],encoding=\"utf-8\") as f: d=json.load(f)\n"
        "e=time.perf_counter()-t\n"
        "assert len(d)=={}\n"
        "print(e)' '{}'",
        n, file.string());
    for (auto _ : state) {
        FILE* p = popen(cmd.c_str(), "r");
        double seconds = -1;
        if (p == nullptr || fscanf(p, "%lf", &seconds) != 1 || pclose(p) != 0 || seconds < 0) {
            state.SkipWithError("python3 failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * fs::file_size(file)));
}


// The keys as the Store holds them, and the flush pass's part of their save
// that holds the store lock: the copy before the write, and the note after.
void set_purged_keys(Store& s, std::vector<RecordKey> keys) { s.record_keys.purged().add(std::move(keys)); }
void locked_keys_save(Store& s) {
    auto copy = copy_dirty_purged_keys(s);
    if (!copy) std::abort();
    std::vector<std::string> failures;
    if (!note_purged_keys_written(s, *copy, ok_result(), failures)) std::abort();
}

// ---------------------------------------------------------------------------
// The purge's keys at scale: n keys of earlier days kept, a race day's times
// stored, and the purge after midnight removing the last evening's synced
// times. The store lock is held by the purge itself and, in the flush pass,
// by what it does with the keys file under the lock; the file's write itself
// is timed apart. Memory: the heap the keys take once loaded, a key.

constexpr int64_t BENCH_MIDNIGHT_US = 1717279200000000;  // the cutoff
constexpr int64_t MINUTE_US = 60'000'000;

std::vector<RecordKey> kept_keys(size_t n) {
    std::vector<RecordKey> keys;
    keys.reserve(n);
    // Spread over the two days before the evening, in purge order.
    const int64_t first = BENCH_MIDNIGHT_US - 2 * 1440 * MINUTE_US;
    for (size_t i = 0; i < n; ++i)
        keys.push_back({static_cast<uint32_t>(1 + i % 12), first + static_cast<int64_t>(i) * (2 * 1440 * MINUTE_US / int64_t(n + 1)),
                        std::to_string(100 + (i * 7919) % 2000)});
    return keys;
}

// A Store as after a race day: 2,000 times stored, 100 of them synced
// before midnight, and n purged keys kept.
void fill_for_purge(Store& s, size_t n) {
    s.records = race_day(2000);
    for (size_t i = 0; i < s.records.size(); ++i) {
        Record& r = s.records[i];
        r.microseconds = BENCH_MIDNIGHT_US + static_cast<int64_t>(i) * MINUTE_US / 10;
        r.status = RecordStatus::Local;
        if (i < 100) {
            r.microseconds = BENCH_MIDNIGHT_US - 1 - static_cast<int64_t>(i) * MINUTE_US;
            r.status = RecordStatus::Synced;
        }
    }
    set_purged_keys(s, kept_keys(n));
    rebuild_record_keys(s);
    s.record_order.rebuild(s.records);
}

// The same, in a folder of its own, after the purge.
void purged_in_folder(Store& s, size_t n, const char* name) {
    s.data_dir = bench_folder(n) / name;
    fs::create_directories(s.data_dir);
    fill_for_purge(s, n);
    purge_synced(s, BENCH_MIDNIGHT_US, 0);
}

void BM_PurgeUnderStoreLock(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    for (auto _ : state) {
        state.PauseTiming();
        auto s = std::make_unique<Store>();
        fill_for_purge(*s, n);
        state.ResumeTiming();
        if (purge_synced(*s, BENCH_MIDNIGHT_US, 0) != 100) state.SkipWithError("purge removed the wrong times");
        state.PauseTiming();
        s.reset();  // saves nothing: no folder
        state.ResumeTiming();
    }
}

// What the flush pass does with the keys file while it holds the store lock.
void BM_PurgedKeysSaveUnderStoreLock(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    Store s;
    purged_in_folder(s, n, "purged");
    for (auto _ : state) {
        s.purged_dirty = true;
        locked_keys_save(s);
    }
    state.counters["file_bytes"] = static_cast<double>(record_keys_to_json(s.record_keys.purged()).size());
}

// A folder holding a keys file of n kept keys (made once) and `horizon`.
fs::path keys_file_in(const fs::path& dir, size_t n, std::optional<int64_t> horizon) {
    if (fs::exists(dir / PURGED_FILE)) return dir;
    fs::create_directories(dir);
    Store s;
    s.data_dir = dir;
    set_purged_keys(s, kept_keys(n));
    s.key_horizon.latest_us = horizon;
    s.purged_dirty = true;
    if (!save_dirty(s).empty()) std::abort();
    return dir;
}

// The heap the loaded keys take, a key, and their load's time.
void BM_LoadPurgedKeys(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const fs::path dir = keys_file_in(bench_folder(n) / "load", n, std::nullopt);
    double per_key = 0;
    for (auto _ : state) {
        const size_t before = mallinfo2().uordblks;
        auto loaded = load_store(dir);
        if (!loaded || loaded->record_keys.size() != n) state.SkipWithError("load failed");
        per_key = double(mallinfo2().uordblks - before) / double(n);
        benchmark::DoNotOptimize(loaded);
    }
    state.counters["heap_bytes_per_key"] = per_key;
    state.counters["ns_per_key"] =
        benchmark::Counter(double(n), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}

// The write itself, which the flush pass makes with the store lock released.
void BM_PurgedKeysWriteWithoutLock(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    Store s;
    purged_in_folder(s, n, "purged-write");
    auto copy = copy_dirty_purged_keys(s);
    if (!copy) std::abort();
    for (auto _ : state) {
        ++copy->generation;
        if (!write_purged_keys(*copy)) state.SkipWithError("write failed");
    }
    s.purged_dirty = false;
}

// A start on a keys file whose horizon has not moved: the bytes of the keys
// file that the first purge and save after loading write (none, unless the
// keys or the horizon changed).
void BM_KeysWrittenByFirstPassAfterStart(benchmark::State& state) {
    const size_t n = static_cast<size_t>(state.range(0));
    const fs::path dir = keys_file_in(bench_folder(n) / "start", n, BENCH_MIDNIGHT_US);
    static size_t keys_writes = 0;
    set_saved_file_hook([](const char* name) { keys_writes += std::string_view(name) == PURGED_FILE; });
    keys_writes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto loaded = load_store(dir);
        if (!loaded) state.SkipWithError("load failed");
        state.ResumeTiming();
        purge_synced(*loaded, BENCH_MIDNIGHT_US, 0);
        for (const auto& failure : save_dirty(*loaded)) state.SkipWithError(failure.c_str());
    }
    set_saved_file_hook(nullptr);
    state.counters["keys_bytes_written"] =
        double(keys_writes) * double(fs::file_size(dir / PURGED_FILE)) / double(state.iterations());
}

BENCHMARK(BM_PurgeUnderStoreLock)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PurgedKeysSaveUnderStoreLock)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PurgedKeysWriteWithoutLock)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
// Each iteration loads the file first, untimed: a few are enough.
BENCHMARK(BM_KeysWrittenByFirstPassAfterStart)->Arg(100000)->Arg(1000000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadPurgedKeys)->Arg(10000)->Arg(100000)->Arg(1000000)->Unit(benchmark::kMillisecond);

BENCHMARK(BM_SaveDirty)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteFsync)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadStore)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonJsonLoad)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talven
