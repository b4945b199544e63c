// A scripted radio network for the race-day soak: a pseudo-terminal whose
// far end plays the radio modem with several timers behind it. The timers
// record new times at a steady rate; the far end answers the program's
// polls ("TK n first": every record from `first` on, or "AK n"), its clock
// syncs ("SY-n" per timer) and the modem's command mode ("+++", "ATHP",
// "ATCN"), and sends its bytes no faster than 9600 baud carries them.
//
// Every time it makes is written to the ledger file as it is made
// ("timer TAB record TAB bib TAB time"), so the soak can check that each
// one reached the disk and the cloud exactly once.
//
//   soak_timer_network --ledger FILE [--timers 4] [--rate 5] [--seconds 1800]
//
// Prints "pty /dev/pts/N" once ready, "done N" when it stopped making times
// (it goes on answering until it is ended).
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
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

struct Network {
    std::mutex mu;
    std::vector<std::vector<Record>> timers;  // timer n is timers[n-1]
    std::deque<char> out;                     // bytes for the program, paced
    std::string in;                           // bytes from the program, not yet handled
    bool command_mode = false;
    unsigned network = 7;
};

std::string time_of_day_now() {
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    tm local{};
    localtime_r(&ts.tv_sec, &local);
    char text[32];
    std::snprintf(text, sizeof text, "%02d:%02d:%02d.%04ld", local.tm_hour, local.tm_min, local.tm_sec,
                  ts.tv_nsec / 100000);
    return text;
}

void push(Network& net, const std::string& bytes) { net.out.insert(net.out.end(), bytes.begin(), bytes.end()); }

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
        if (first == 0) first = 1;
        if (records.size() < first) {
            push(net, frame("AK " + std::to_string(n)));
            return;
        }
        for (size_t r = first; r <= records.size(); ++r) {
            const Record& rec = records[r - 1];
            push(net, frame(std::to_string(n) + "\t" + std::to_string(r) + "\t1\t1\t1\t0\t" + rec.bib + "\t" + rec.time));
        }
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

}  // namespace

int main(int argc, char** argv) {
    const char* ledger_path = arg(argc, argv, "--ledger", nullptr);
    if (!ledger_path) {
        std::fprintf(stderr, "usage: %s --ledger FILE [--timers N] [--rate PER_S] [--seconds S]\n", argv[0]);
        return 2;
    }
    const int timers = std::atoi(arg(argc, argv, "--timers", "4"));
    const double rate = std::atof(arg(argc, argv, "--rate", "5"));
    const double seconds = std::atof(arg(argc, argv, "--seconds", "1800"));
    FILE* ledger = std::fopen(ledger_path, "w");
    if (!ledger || timers < 1 || timers > 99 || rate <= 0) return 2;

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
    std::atomic<bool> stop{false};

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

    // 9600 baud, 8N1: ten bit times a byte, 960 bytes a second.
    std::thread writer([&] {
        using clock = std::chrono::steady_clock;
        const auto per_byte = std::chrono::nanoseconds(1'000'000'000 / 960);
        auto next = clock::now();
        while (!stop) {
            char chunk[16];
            size_t n = 0;
            {
                std::lock_guard lock(net.mu);
                while (n < sizeof chunk && !net.out.empty()) {
                    chunk[n++] = net.out.front();
                    net.out.pop_front();
                }
            }
            if (n == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
                next = std::max(next, clock::now());
                continue;
            }
            size_t done = 0;
            while (done < n) {
                ssize_t w = write(master, chunk + done, n - done);
                if (w > 0) done += static_cast<size_t>(w);
                else std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            next += per_byte * static_cast<int64_t>(n);
            std::this_thread::sleep_until(next);
        }
    });

    std::printf("pty %s\n", name);
    std::fflush(stdout);

    const auto start = std::chrono::steady_clock::now();
    const auto every = std::chrono::nanoseconds(static_cast<int64_t>(1e9 / rate));
    uint64_t made = 0;
    auto next = start;
    while (std::chrono::steady_clock::now() - start < std::chrono::duration<double>(seconds)) {
        next += every;
        std::this_thread::sleep_until(next);
        const size_t t = made % static_cast<size_t>(timers);
        Record rec{std::to_string(1000 + made), time_of_day_now()};
        size_t number;
        {
            std::lock_guard lock(net.mu);
            net.timers[t].push_back(rec);
            number = net.timers[t].size();
        }
        std::fprintf(ledger, "%zu\t%zu\t%s\t%s\n", t + 1, number, rec.bib.c_str(), rec.time.c_str());
        std::fflush(ledger);
        ++made;
    }
    std::printf("done %" PRIu64 "\n", made);
    std::fflush(stdout);
    // Answers go on until the soak ends this process.
    for (;;) pause();
}
