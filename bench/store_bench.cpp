// Saving and loading the stored times, side by side with what they are
// measured against: writing and fsyncing the same bytes with a plain write
// loop, and Python's json.load of the same file.
//
// Run from a Release build; the data folder is under $TMPDIR (or /tmp), so
// point TMPDIR at the disk the program will use.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "engine/engine.h"
#include "store/store_files.h"
#include "store/store_json.h"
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

BENCHMARK(BM_SaveDirty)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteFsync)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadStore)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PythonJsonLoad)->Arg(10000)->Arg(100000)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talven
