// The core on a race day's radio, headless: the real Engine with its poll
// thread, its Link on a pseudo-terminal and its "flush" thread, against the
// soak's scripted timer network at 9600 baud (bench/soak/timer_network.cpp,
// built beside this program). Each scenario runs once, in real time.
//
//   LateStart     4 timers with 200 times each in memory when polling starts
//   LostLines     5 new times a second for 150 s, one record line a second
//                 lost, damaged or split, then a drain
//   Clean         5 new times a second for 150 s, nothing spoiled
//   Idle          4 timers with 3 times each, nothing new, for 30 s after a
//                 5 s start, with the "upload" thread and "ui-events" (its
//                 sink installed, events dropped) beside "flush"
//
// Counters of Idle: wakeups_{poll,serial,flush,upload,ui_events}, each
// thread's context switches a second (voluntary and not, from
// /proc/self/task), and changed_per_s, the "changed" events sent a second.
//
// Counters:
//   lines_per_time  record lines on the air per time stored
//   polls_from_1    polls asking a timer that has times for record 1
//   c2d_med_s, c2d_p95_s, c2d_max_s
//                   seconds from a time's making (for stored times: the
//                   start) to its first sight in talven_records.json
//   all_disk_s      from the start until the last time was on disk
//   wire_s          air time of one copy of every record line made
//   quiet_s         seconds after the faults stopped (or the start) until
//                   the air never again held more than 1 s of queued answers
//   quiet           1 when that was reached before the scenario ended
//   missing, duplicated
//                   times made but not on disk, and times on disk twice
//   timers_rt       1 when the timer network ran under SCHED_FIFO, above the
//                   program (RADIO_RACE_SAME_PRIORITY=1 in the environment
//                   runs it beside the program, to see the rig's own share)
//   load1           the machine's load average at the scenario's end
//
// A busy machine: bench/radio_race_busy.sh runs LateStart beside stress-ng.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/daemon.h"
#include "engine/engine.h"
#include "engine/engine_control.h"
#include "platform/serial_port.h"
#include "store/records_json.h"
#ifdef TALVEN_BENCH_WITH_SHELL
#include "shell/ui_events.h"
#endif

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace talven;

struct Scenario {
    int timers = 4;
    int stored = 0;       // times in each timer's memory at the start
    double rate = 0;      // new times a second
    double seconds = 0;   // of making new times (and of faults)
    double faults = 0;    // spoiled record lines a second
    double drain_cap_s = 200;
};

int64_t unix_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

struct NetworkStats {
    std::map<std::string, int64_t> values;
    int64_t operator[](const std::string& k) const {
        auto it = values.find(k);
        return it == values.end() ? 0 : it->second;
    }
};

NetworkStats read_stats(const fs::path& p) {
    NetworkStats s;
    std::istringstream in(read_text(p));
    std::string key;
    int64_t value;
    while (in >> key >> value) s.values[key] = value;
    return s;
}

struct Made {
    int64_t made_ms = 0;
    int64_t disk_ms = -1;
    size_t wire_bytes = 0;
};

// The timer network as a child process; its stdout names the terminal.
struct Network {
    pid_t pid = -1;
    FILE* out = nullptr;
    std::string pty;

    bool start(const fs::path& exe, const Scenario& sc, const fs::path& ledger, const fs::path& stats) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
        posix_spawn_file_actions_addclose(&fa, fds[0]);
        std::vector<std::string> args = {exe.string(),          "--ledger", ledger.string(),
                                         "--timers",            std::to_string(sc.timers),
                                         "--rate",              std::to_string(sc.rate),
                                         "--seconds",           std::to_string(sc.seconds),
                                         "--stored",            std::to_string(sc.stored),
                                         "--faults",            std::to_string(sc.faults),
                                         "--stats",             stats.string()};
        // Real timers are not slowed by the laptop: the rig runs above it.
        const char* same = std::getenv("RADIO_RACE_SAME_PRIORITY");
        if (!same || std::string(same) != "1") args.push_back("--realtime");
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        const int rc = posix_spawn(&pid, exe.c_str(), &fa, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        close(fds[1]);
        if (rc != 0) {
            close(fds[0]);
            return false;
        }
        out = fdopen(fds[0], "r");
        char line[256];
        while (out && std::fgets(line, sizeof line, out)) {
            std::string l(line);
            if (l.rfind("pty ", 0) == 0) {
                pty = l.substr(4, l.find_last_not_of("\r\n") - 3);
                return true;
            }
        }
        return false;
    }
    ~Network() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        if (out) std::fclose(out);
    }
};

// The Engine on the network's terminal, its data in `dir`.
std::shared_ptr<Engine> race_engine(const fs::path& dir, const Network& net, const Scenario& sc) {
    EngineParts parts;
    parts.store.data_dir = dir;
    parts.store.config.selectedPortPath = net.pty;
    parts.store.config.maxDevices = static_cast<uint32_t>(sc.timers);
    parts.logger = std::make_shared<Logger>(dir / "talven.log", false);
    parts.port_opener = serial_port_opener();
    return make_engine(std::move(parts));
}

double percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t i = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
    return v[i];
}

void run_scenario(benchmark::State& state, const Scenario& sc) {
    const fs::path exe = fs::read_symlink("/proc/self/exe").parent_path() / "soak_timer_network";
    char templ[] = "/tmp/radio-race-XXXXXX";
    if (!mkdtemp(templ)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const fs::path dir = templ;
    const fs::path ledger_path = dir / "ledger.tsv", stats_path = dir / "air.txt";

    for (auto _ : state) {
        Network net;
        if (!net.start(exe, sc, ledger_path, stats_path)) {
            state.SkipWithError("the timer network did not start (build soak_timer_network)");
            break;
        }
        auto engine = race_engine(dir, net, sc);
        const int64_t start_ms = unix_ms();
        if (!start_worker(engine, EngineWorker::Flush).ok() || !start_daemon(engine).ok()) {
            state.SkipWithError("the engine did not start");
            break;
        }

        // Every 100 ms: new ledger lines, the times now on disk, the air.
        std::map<std::string, Made> made;  // "timer/bib"
        size_t ledger_read = 0, duplicated = 0;
        NetworkStats air;
        const int64_t making_end_ms = start_ms + static_cast<int64_t>(sc.seconds * 1000);
        bool quiet = false;
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            const int64_t now = unix_ms();
            const std::string ledger = read_text(ledger_path);
            size_t eol;
            while ((eol = ledger.find('\n', ledger_read)) != std::string::npos) {
                std::istringstream line(ledger.substr(ledger_read, eol - ledger_read));
                ledger_read = eol + 1;
                std::string timer, record, bib, time;
                int64_t at = 0;
                line >> timer >> record >> bib >> time >> at;
                const std::string payload = timer + "\t" + record + "\t1\t1\t1\t0\t" + bib + "\t" + time;
                made[timer + "/" + bib] = Made{at, -1, payload.size() + 8};
            }
            if (auto records = parse_records_json(read_text(dir / "talven_records.json")); records) {
                std::map<std::string, int> seen;
                for (const Record& r : *records) {
                    const std::string key = std::to_string(r.deviceNum) + "/" + r.enteredBib;
                    ++seen[key];
                    auto it = made.find(key);
                    if (it != made.end() && it->second.disk_ms < 0) it->second.disk_ms = now;
                }
                duplicated = static_cast<size_t>(std::count_if(seen.begin(), seen.end(), [](auto& kv) { return kv.second > 1; }));
            }
            air = read_stats(stats_path);
            const bool all_on_disk = !made.empty() && std::all_of(made.begin(), made.end(), [](auto& kv) { return kv.second.disk_ms >= 0; });
            // Quiet: nothing beyond one second of air queued for the last 2 s.
            quiet = air["queued_bytes"] <= 960 && now - air["last_backlog_ms"] > 2000;
            if (now >= making_end_ms && all_on_disk && quiet) break;
            if (now >= making_end_ms + static_cast<int64_t>(sc.drain_cap_s * 1000)) break;
        }
        const int64_t end_ms = unix_ms();
        shutdown(engine);
        engine.reset();

        std::vector<double> c2d;
        size_t missing = 0, wire_bytes = 0;
        int64_t last_disk = start_ms;
        for (const auto& [key, m] : made) {
            wire_bytes += m.wire_bytes;
            if (m.disk_ms < 0) {
                ++missing;
                continue;
            }
            c2d.push_back(static_cast<double>(m.disk_ms - m.made_ms) / 1000.0);
            last_disk = std::max(last_disk, m.disk_ms);
        }
        const double stored = static_cast<double>(made.size() - missing);
        const int64_t quiet_from = sc.faults > 0 ? air["faults_end_ms"] : start_ms;
        state.counters["made"] = static_cast<double>(made.size());
        state.counters["missing"] = static_cast<double>(missing);
        state.counters["duplicated"] = static_cast<double>(duplicated);
        state.counters["lines_per_time"] = stored > 0 ? static_cast<double>(air["record_lines"]) / stored : 0;
        state.counters["polls_from_1"] = static_cast<double>(air["polls_from_one"]);
        state.counters["polls"] = static_cast<double>(air["polls"]);
        state.counters["c2d_med_s"] = percentile(c2d, 0.5);
        state.counters["c2d_p95_s"] = percentile(c2d, 0.95);
        state.counters["c2d_max_s"] = c2d.empty() ? 0 : *std::max_element(c2d.begin(), c2d.end());
        state.counters["all_disk_s"] = static_cast<double>(last_disk - start_ms) / 1000.0;
        state.counters["wire_s"] = static_cast<double>(wire_bytes) / 960.0;
        state.counters["quiet_s"] =
            static_cast<double>(std::max<int64_t>(0, (quiet ? air["last_backlog_ms"] : end_ms) - quiet_from)) / 1000.0;
        state.counters["quiet"] = quiet ? 1 : 0;
        state.counters["spoiled"] = static_cast<double>(air["lost"] + air["damaged"] + air["split"]);
        state.counters["timers_rt"] = static_cast<double>(air["realtime"]);
        double load[1] = {0};
        state.counters["load1"] = getloadavg(load, 1) == 1 ? load[0] : 0;
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

// Context switches of every thread so far, by thread name.
std::map<std::string, int64_t> switches_by_thread() {
    std::map<std::string, int64_t> out;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::istringstream status(read_text(task.path() / "status"));
        std::string line, name;
        int64_t total = 0;
        while (std::getline(status, line)) {
            if (line.rfind("Name:", 0) == 0) name = line.substr(line.find_first_not_of(" \t", 5));
            if (line.find("ctxt_switches:") != std::string::npos) total += std::stoll(line.substr(line.find(':') + 1));
        }
        out[name] += total;
    }
    return out;
}

#ifdef TALVEN_BENCH_WITH_SHELL
// Drops every event; counts the "changed" ones.
struct CountingShell final : Shell {
    std::atomic<int64_t> changed{0};
    Result<void> emit(const std::string& name, std::string) override {
        if (name == "changed") changed.fetch_add(1);
        return {};
    }
    bool has_main_window() override { return false; }
    Result<void> set_theme(WindowTheme) override { return {}; }
    Result<void> set_keep_above(bool) override { return {}; }
    Result<void> write_clipboard(const std::string&) override { return {}; }
    Result<void> open_link(const std::string&) override { return {}; }
};
#endif

void BM_Idle(benchmark::State& state) {
    const fs::path exe = fs::read_symlink("/proc/self/exe").parent_path() / "soak_timer_network";
    char templ[] = "/tmp/radio-idle-XXXXXX";
    if (!mkdtemp(templ)) {
        state.SkipWithError("no temporary folder");
        return;
    }
    const fs::path dir = templ;
    Scenario sc;
    sc.stored = 3;
    for (auto _ : state) {
        Network net;
        if (!net.start(exe, sc, dir / "ledger.tsv", dir / "air.txt")) {
            state.SkipWithError("the timer network did not start (build soak_timer_network)");
            break;
        }
        auto engine = race_engine(dir, net, sc);
#ifdef TALVEN_BENCH_WITH_SHELL
        auto shell = std::make_shared<CountingShell>();
        auto flag = std::make_shared<std::atomic<bool>>(false);
        install_ui_event_sink(*engine, std::make_shared<UiEventSink>(shell, flag));
        auto ui_events = std::make_unique<UiEventsThread>(shell, flag);
#endif
        if (!start_worker(engine, EngineWorker::Flush).ok() || !start_worker(engine, EngineWorker::Upload).ok() ||
            !start_daemon(engine).ok()) {
            state.SkipWithError("the engine did not start");
            break;
        }
        std::this_thread::sleep_for(std::chrono::seconds(5));  // the stored times come in
        const auto before = switches_by_thread();
#ifdef TALVEN_BENCH_WITH_SHELL
        const int64_t changed_before = shell->changed.load();
#endif
        constexpr double SECONDS = 30;
        std::this_thread::sleep_for(std::chrono::duration<double>(SECONDS));
        const auto after = switches_by_thread();
        const auto rate = [&](const std::string& prefix) {
            int64_t sum = 0;
            for (const auto& [name, n] : after) {
                if (name.rfind(prefix, 0) != 0) continue;
                auto it = before.find(name);
                sum += n - (it == before.end() ? 0 : it->second);
            }
            return static_cast<double>(sum) / SECONDS;
        };
        state.counters["wakeups_poll"] = rate("poll");
        state.counters["wakeups_serial"] = rate("serial-read");
        state.counters["wakeups_flush"] = rate("flush");
        state.counters["wakeups_upload"] = rate("upload");
        state.counters["wakeups_ui_events"] = rate("ui-events");
#ifdef TALVEN_BENCH_WITH_SHELL
        state.counters["changed_per_s"] = static_cast<double>(shell->changed.load() - changed_before) / SECONDS;
#endif
        shutdown(engine);
#ifdef TALVEN_BENCH_WITH_SHELL
        ui_events.reset();
#endif
        engine.reset();
    }
    std::error_code ec;
    fs::remove_all(dir, ec);
}

void BM_LateStart(benchmark::State& state) {
    Scenario sc;
    sc.stored = 200;
    sc.drain_cap_s = 240;
    run_scenario(state, sc);
}

void BM_LostLines(benchmark::State& state) {
    Scenario sc;
    sc.rate = 5;
    sc.seconds = 150;
    sc.faults = 1;
    run_scenario(state, sc);
}

void BM_Clean(benchmark::State& state) {
    Scenario sc;
    sc.rate = 5;
    sc.seconds = 150;
    sc.drain_cap_s = 60;
    run_scenario(state, sc);
}

}  // namespace

BENCHMARK(BM_LateStart)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_LostLines)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Clean)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_Idle)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);
