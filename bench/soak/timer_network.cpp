// A scripted radio network for the race-day soak: a pseudo-terminal whose
// far end plays the radio modem with several timers behind it. The timers
// record new times at a steady rate; the far end answers the program's
// polls ("TK n first": every record from `first` on, or "AK n"), its clock
// syncs ("SY-n" per timer) and the modem's command mode ("+++", "ATHP",
// "ATCN"), and sends its bytes no faster than 9600 baud carries them.
//
// Every time it makes is written to the ledger file as it is made
// ("timer TAB record TAB bib TAB time TAB made-at Unix ms"), so the soak can
// check that each one reached the disk and the cloud exactly once.
//
// The air can be made worse: --stored N gives every timer N times already
// in its memory at the start (a late start), and --faults R spoils R record
// lines a second for the first --fault-seconds of the run, in turn lost
// (its air time passes, nothing arrives), damaged (one byte changed) and
// split (its second half arrives after a pause). --stats FILE is rewritten
// every 200 ms with what went over the air (see write_stats).
//
// The night after an evening race: --stored-from HH:MM:SS dates the stored
// times from that time of day at its last occurrence (the evening before,
// when the run starts after midnight), one a second; --lose R loses the
// first sending of record R of every timer, and every sending of it during
// the first --lose-seconds S, so the program refills the hole only then.
// --ack-after S answers each timer's first poll after S seconds with "AK n"
// though it holds records (a garbled answer read as the acknowledgement),
// which sends the program back to record 1.
//
//   soak_timer_network --ledger FILE [--timers 4] [--rate 5] [--seconds 1800]
//                      [--stored 0] [--stored-from HH:MM:SS] [--lose R] [--lose-seconds S] [--ack-after S]
//                      [--faults 0] [--fault-seconds S] [--stats FILE] [--realtime]
//
// --realtime runs the network under SCHED_FIFO (priority 10), above the
// program and whatever else loads the machine, as real timers are not slowed
// by the laptop; "realtime 1" in the stats says it was granted.
//
// Prints "pty /dev/pts/N" once ready, "done N" when it stopped making times
// (it goes on answering until it is ended).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// CRC-16/ARC (reflected 0x8005, initial 0), written here apart from the
// program's own.
uint16_t crc16_arc(const std::string& s) {
    uint16_t crc = 0;
    for (unsigned char c : s) {
        crc ^= c;
        for (int i = 0; i < 8; ++i) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    return crc;
}

std::string frame(const std::string& payload) {
    char crc[8];
    std::snprintf(crc, sizeof crc, "%04x", crc16_arc(payload));
    return "{" + payload + "}" + crc + "\r\n";
}

struct Record {
    std::string bib;
    std::string time;  // the timer's time of day, "HH:MM:SS.ffff"
};

// One line waiting for the air.
struct OutLine {
    std::string bytes;
    bool record = false;  // a time record (faults spoil only these)
    size_t timer = 0, number = 0;  // of a time record
};

// What went over the air, for --stats.
struct AirStats {
    uint64_t record_lines = 0;  // time records sent, spoiled ones included
    uint64_t polls_from_one = 0;  // "TK n 1" to a timer that has times
    uint64_t polls = 0;
    uint64_t lost = 0, damaged = 0, split = 0;
    size_t queued_bytes = 0;     // bytes waiting behind the line on the air
    int64_t last_backlog_ms = 0;  // last instant more than 1 s of air was queued
};

struct Network {
    std::mutex mu;
    std::vector<std::vector<Record>> timers;  // timer n is timers[n-1]
    std::deque<OutLine> out;                  // lines for the program, paced
    size_t out_bytes = 0;
    AirStats stats;
    std::string in;                           // bytes from the program, not yet handled
    bool command_mode = false;
    unsigned network = 7;
    // --ack-after: from then on, each timer's next poll is answered "AK n" once.
    std::chrono::steady_clock::time_point ack_from = std::chrono::steady_clock::time_point::max();
    std::vector<bool> acked;
};

std::string time_of_day(timespec ts) {
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%04ld", local.tm_hour, local.tm_min, local.tm_sec,
                  ts.tv_nsec / 100000);
    return text;
}

std::string time_of_day_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return time_of_day(ts);
}

// The last instant at or before now whose local time of day is "HH:MM:SS".
time_t last_time_of_day(const char* text) {
    int h = 0, m = 0, s = 0;
    if (std::sscanf(text, "%d:%d:%d", &h, &m, &s) < 2) return -1;
    const time_t now = std::time(nullptr);
    tm day{};
    localtime_r(&now, &day);
    day.tm_hour = h;
    day.tm_min = m;
    day.tm_sec = s;
    day.tm_isdst = -1;
    time_t at = std::mktime(&day);
    if (at > now) {
        day.tm_mday -= 1;
        day.tm_isdst = -1;
        at = std::mktime(&day);
    }
    return at;
}

int64_t unix_ms_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void push(Network& net, const std::string& bytes, bool record = false, size_t timer = 0, size_t number = 0) {
    net.out.push_back(OutLine{bytes, record, timer, number});
    net.out_bytes += bytes.size();
}

std::string record_line(size_t n, size_t r, const Record& rec) {
    return frame(std::to_string(n) + "\t" + std::to_string(r) + "\t1\t1\t1\t0\t" + rec.bib + "\t" + rec.time);
}

// Runs under net.mu.
void handle_frame(Network& net, const std::string& line) {
    // "{payload}crc\r\n"
    if (line.size() < 8 || line.front() != '{') return;
    size_t close = line.rfind('}');
    if (close == std::string::npos || close + 5 > line.size()) return;
    std::string payload = line.substr(1, close - 1);
    char crc[8];
    std::snprintf(crc, sizeof crc, "%04x", crc16_arc(payload));
    if (line.compare(close + 1, 4, crc) != 0) return;
    unsigned n = 0;
    unsigned long first = 0;
    if (std::sscanf(payload.c_str(), "TK %u %lu", &n, &first) == 2) {
        if (n == 0 || n > net.timers.size()) return;  // nobody answers
        const auto& records = net.timers[n - 1];
        ++net.stats.polls;
        if (first <= 1 && !records.empty()) ++net.stats.polls_from_one;
        if (first == 0) first = 1;
        if (records.size() < first || (!net.acked[n] && std::chrono::steady_clock::now() >= net.ack_from)) {
            if (records.size() >= first) net.acked[n] = true;
            push(net, frame("AK " + std::to_string(n)));
            return;
        }
        for (size_t r = first; r <= records.size(); ++r) push(net, record_line(n, r, records[r - 1]), true, n, r);
    } else if (payload.rfind("SY ", 0) == 0) {
        // The timers' clocks already run on the local time of day.
        for (size_t t = 1; t <= net.timers.size(); ++t) push(net, frame("SY-" + std::to_string(t) + ":   0:00:00.0000"));
    }
}

// Runs under net.mu.
void handle_input(Network& net) {
    for (;;) {
        if (!net.command_mode) {
            size_t esc = net.in.find("+++");
            size_t eol = net.in.find("\r\n");
            if (esc != std::string::npos && (eol == std::string::npos || esc < eol)) {
                net.in.erase(0, esc + 3);
                net.command_mode = true;
                push(net, "OK\r");
                continue;
            }
            if (eol == std::string::npos) return;
            std::string line = net.in.substr(0, eol + 2);
            net.in.erase(0, eol + 2);
            handle_frame(net, line);
            continue;
        }
        size_t cr = net.in.find('\r');
        if (cr == std::string::npos) return;
        std::string cmd = net.in.substr(0, cr);
        net.in.erase(0, cr + 1);
        while (!cmd.empty() && (cmd.front() == '\n' || cmd.front() == ' ')) cmd.erase(0, 1);
        if (cmd == "ATCN") {
            net.command_mode = false;
            push(net, "OK\r");
        } else if (cmd == "ATHP") {
            char hex[16];
            std::snprintf(hex, sizeof hex, "%X\r", net.network);
            push(net, hex);
        } else if (cmd == "ATDT" || cmd == "ATMK") {
            push(net, "1\r");
        } else {
            push(net, "OK\r");
        }
    }
}

const char* arg(int argc, char** argv, const char* name, const char* fallback) {
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
    return fallback;
}

// When record lines are spoiled: `per_second` of them, evenly spread, until
// `until` (steady clock). Kinds take turns: lost, damaged, split.
struct FaultPlan {
    double per_second = 0;
    std::chrono::steady_clock::time_point from, until;
    uint64_t done = 0;
};

enum class Fault { None, Lost, Damaged, Split };

// Runs under net.mu, for a record line about to go on the air.
Fault next_fault(FaultPlan& plan, AirStats& stats, std::chrono::steady_clock::time_point now) {
    if (plan.per_second <= 0 || now >= plan.until) return Fault::None;
    const double due = std::chrono::duration<double>(now - plan.from).count() * plan.per_second;
    if (static_cast<double>(plan.done) + 1 > due) return Fault::None;
    switch (plan.done++ % 3) {
        case 0: ++stats.lost; return Fault::Lost;
        case 1: ++stats.damaged; return Fault::Damaged;
        default: ++stats.split; return Fault::Split;
    }
}

bool has_flag(int argc, char** argv, const char* name) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], name) == 0) return true;
    return false;
}

// Rewritten whole, so a reader never sees half of it: one "key value" a line.
void write_stats(const char* path, const AirStats& s, int64_t faults_end_ms, bool realtime) {
    const std::string tmp = std::string(path) + ".tmp";
    FILE* f = std::fopen(tmp.c_str(), "w");
    if (!f) return;
    std::fprintf(f,
                 "record_lines %" PRIu64 "\npolls %" PRIu64 "\npolls_from_one %" PRIu64 "\nlost %" PRIu64
                 "\ndamaged %" PRIu64 "\nsplit %" PRIu64 "\nqueued_bytes %zu\nlast_backlog_ms %" PRId64
                 "\nfaults_end_ms %" PRId64 "\nnow_ms %" PRId64 "\nrealtime %d\n",
                 s.record_lines, s.polls, s.polls_from_one, s.lost, s.damaged, s.split, s.queued_bytes,
                 s.last_backlog_ms, faults_end_ms, unix_ms_now(), realtime ? 1 : 0);
    std::fclose(f);
    std::rename(tmp.c_str(), path);
}

}  // namespace

int main(int argc, char** argv) {
    const char* ledger_path = arg(argc, argv, "--ledger", nullptr);
    if (!ledger_path) {
        std::fprintf(stderr,
                     "usage: %s --ledger FILE [--timers N] [--rate PER_S] [--seconds S] [--stored N] [--faults PER_S] "
                     "[--fault-seconds S] [--stats FILE] [--stored-from HH:MM:SS] [--lose R] [--lose-seconds S] [--ack-after S] "
                     "[--realtime]\n",
                     argv[0]);
        return 2;
    }
    const int timers = std::atoi(arg(argc, argv, "--timers", "4"));
    const double rate = std::atof(arg(argc, argv, "--rate", "5"));
    const double seconds = std::atof(arg(argc, argv, "--seconds", "1800"));
    const int stored = std::atoi(arg(argc, argv, "--stored", "0"));
    const double faults = std::atof(arg(argc, argv, "--faults", "0"));
    const double fault_seconds = std::atof(arg(argc, argv, "--fault-seconds", arg(argc, argv, "--seconds", "1800")));
    const char* stats_path = arg(argc, argv, "--stats", nullptr);
    const char* stored_from = arg(argc, argv, "--stored-from", nullptr);
    const size_t lose = static_cast<size_t>(std::atol(arg(argc, argv, "--lose", "0")));
    const double lose_seconds = std::atof(arg(argc, argv, "--lose-seconds", "0"));
    const time_t stored_at = stored_from ? last_time_of_day(stored_from) : 0;
    if (stored_at < 0) return 2;
    // Before any thread starts: they inherit the policy.
    bool realtime = false;
    if (has_flag(argc, argv, "--realtime")) {
        sched_param sp{};
        sp.sched_priority = 10;
        realtime = sched_setscheduler(0, SCHED_FIFO, &sp) == 0;
        if (!realtime) std::perror("--realtime");
    }
    FILE* ledger = std::fopen(ledger_path, "w");
    if (!ledger || timers < 1 || timers > 99 || rate < 0 || stored < 0 || faults < 0) return 2;

    int master = -1, slave = -1;
    char name[128];
    termios raw{};
    cfmakeraw(&raw);
    cfsetispeed(&raw, B9600);
    cfsetospeed(&raw, B9600);
    if (openpty(&master, &slave, name, &raw, nullptr) != 0) {
        std::perror("openpty");
        return 1;
    }
    // The slave stays open here too, so the program's closing and reopening
    // of the port never hangs the terminal up.
    Network net;
    net.timers.resize(static_cast<size_t>(timers));
    net.acked.assign(static_cast<size_t>(timers) + 1, false);
    std::atomic<bool> stop{false};
    uint64_t made = 0;

    // A late start: the timers recorded these before the program listened.
    const int64_t start_ms = unix_ms_now();
    for (int k = 0; k < stored; ++k) {
        for (int t = 0; t < timers; ++t) {
            const timespec at{stored_at + static_cast<time_t>(made), 0};
            Record rec{std::to_string(1000 + made), stored_from ? time_of_day(at) : time_of_day_now()};
            net.timers[static_cast<size_t>(t)].push_back(rec);
            std::fprintf(ledger, "%d\t%zu\t%s\t%s\t%" PRId64 "\n", t + 1, net.timers[static_cast<size_t>(t)].size(),
                         rec.bib.c_str(), rec.time.c_str(), stored_from ? int64_t{at.tv_sec} * 1000 : start_ms);
            ++made;
        }
    }
    std::fflush(ledger);

    const auto start = std::chrono::steady_clock::now();
    FaultPlan plan;
    plan.per_second = faults;
    plan.from = start;
    plan.until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                             std::chrono::duration<double>(fault_seconds));
    if (const char* ack_after = arg(argc, argv, "--ack-after", nullptr))
        net.ack_from = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                   std::chrono::duration<double>(std::atof(ack_after)));
    const int64_t faults_end_ms = faults > 0 ? start_ms + static_cast<int64_t>(fault_seconds * 1000) : start_ms;
    const auto lose_until = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                        std::chrono::duration<double>(lose_seconds));
    std::vector<bool> lost_once(static_cast<size_t>(timers) + 1, false);

    std::thread reader([&] {
        char buf[512];
        while (!stop) {
            pollfd p{master, POLLIN, 0};
            if (poll(&p, 1, 100) <= 0) continue;
            ssize_t n = read(master, buf, sizeof buf);
            if (n <= 0) continue;
            std::lock_guard lock(net.mu);
            net.in.append(buf, static_cast<size_t>(n));
            handle_input(net);
        }
    });

    // 9600 baud, 8N1: ten bit times a byte, 960 bytes a second. One line at
    // a time, in pieces of 16 bytes paced at their wire time.
    std::thread writer([&] {
        using clock = std::chrono::steady_clock;
        const auto per_byte = std::chrono::nanoseconds(1'000'000'000 / 960);
        auto next = clock::now();
        auto write_paced = [&](const char* p, size_t len, bool on_wire) {
            for (size_t off = 0; off < len;) {
                const size_t n = std::min<size_t>(16, len - off);
                for (size_t done = 0; on_wire && done < n;) {
                    ssize_t w = write(master, p + off + done, n - done);
                    if (w > 0) done += static_cast<size_t>(w);
                    else std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
                off += n;
                next += per_byte * static_cast<int64_t>(n);
                std::this_thread::sleep_until(next);
            }
        };
        while (!stop) {
            OutLine line;
            Fault fault = Fault::None;
            {
                std::lock_guard lock(net.mu);
                if (!net.out.empty()) {
                    line = std::move(net.out.front());
                    net.out.pop_front();
                    net.out_bytes -= line.bytes.size();
                    net.stats.queued_bytes = net.out_bytes;
                    if (net.out_bytes > 960) net.stats.last_backlog_ms = unix_ms_now();
                    if (line.record) {
                        ++net.stats.record_lines;
                        if (lose != 0 && line.number == lose && (!lost_once[line.timer] || clock::now() < lose_until)) {
                            lost_once[line.timer] = true;
                            ++net.stats.lost;
                            fault = Fault::Lost;
                        } else {
                            fault = next_fault(plan, net.stats, clock::now());
                        }
                    }
                }
            }
            if (line.bytes.empty()) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                next = std::max(next, clock::now());
                continue;
            }
            std::string& b = line.bytes;
            switch (fault) {
                case Fault::None: write_paced(b.data(), b.size(), true); break;
                case Fault::Lost: write_paced(b.data(), b.size(), false); break;
                case Fault::Damaged:
                    b[b.size() / 2] = b[b.size() / 2] == 'x' ? 'y' : 'x';
                    write_paced(b.data(), b.size(), true);
                    break;
                case Fault::Split: {
                    const size_t half = b.size() / 2;
                    write_paced(b.data(), half, true);
                    std::this_thread::sleep_for(std::chrono::milliseconds(120));
                    next = std::max(next, clock::now());
                    write_paced(b.data() + half, b.size() - half, true);
                    break;
                }
            }
        }
    });

    std::thread stats_writer;
    if (stats_path) {
        stats_writer = std::thread([&] {
            while (!stop) {
                AirStats copy;
                {
                    std::lock_guard lock(net.mu);
                    net.stats.queued_bytes = net.out_bytes;
                    copy = net.stats;
                }
                write_stats(stats_path, copy, faults_end_ms, realtime);
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
        });
    }

    std::printf("pty %s\n", name);
    std::fflush(stdout);

    const auto every = std::chrono::nanoseconds(rate > 0 ? static_cast<int64_t>(1e9 / rate) : 0);
    uint64_t new_times = 0;
    auto next = start;
    while (rate > 0 && std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
        next += every;
        std::this_thread::sleep_until(next);
        const size_t t = new_times % static_cast<size_t>(timers);
        Record rec{std::to_string(1000 + made), time_of_day_now()};
        size_t number;
        {
            std::lock_guard lock(net.mu);
            net.timers[t].push_back(rec);
            number = net.timers[t].size();
        }
        std::fprintf(ledger, "%zu\t%zu\t%s\t%s\t%" PRId64 "\n", t + 1, number, rec.bib.c_str(), rec.time.c_str(),
                     unix_ms_now());
        std::fflush(ledger);
        ++made;
        ++new_times;
    }
    std::printf("done %" PRIu64 "\n", made);
    std::fflush(stdout);
    // Answers go on until the soak ends this process.
    for (;;) pause();
}
