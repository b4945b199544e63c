// Latency from a line's last byte arriving on the port to the engine's line
// handler, through a real pseudo-terminal, the termios port and the reader
// thread. The handler is seen through its log entry.
#include <pty.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>

#include "engine/engine.h"
#include "radio/link.h"
#include "base/log.h"
#include "platform/serial_port.h"
#include "radio/protocol.h"

namespace {

using namespace talven;

void write_all(int fd, const std::string& s) {
    size_t done = 0;
    while (done < s.size()) {
        ssize_t n = ::write(fd, s.data() + done, s.size() - done);
        if (n > 0) done += static_cast<size_t>(n);
    }
}

// `split`: the line's bytes arrive first and its LF alone later, so the time
// measured is that of the last byte only.
void line_to_handler(benchmark::State& state, bool split) {
    int master = -1, slave = -1;
    char name[256] = {};
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) {
        state.SkipWithError("openpty failed");
        return;
    }
    close(slave);
    char tmpl[] = "/tmp/talven-link-bench-XXXXXX";
    std::filesystem::path data_dir = mkdtemp(tmpl);

    std::mutex mu;
    std::condition_variable cv;
    uint64_t seen = 0;
    auto logger = std::make_shared<Logger>(std::nullopt, false);
    logger->set_listener([&](const LogEntry& e) {
        if (e.message.rfind("Talven #5: ", 0) != 0) return;
        std::lock_guard lock(mu);
        ++seen;
        cv.notify_one();
    });
    EngineParts parts;
    parts.store.data_dir = data_dir;
    parts.logger = logger;
    parts.port_opener = serial_port_opener();
    auto engine = make_engine(std::move(parts));
    auto link = open_link(engine, name);
    if (!link) {
        state.SkipWithError(link.error().text.c_str());
        return;
    }
    write_all(master, "noise\r\n");  // the first line after opening is dropped

    const std::string line = build_frame("TX 5: bench");
    for (auto _ : state) {
        uint64_t target;
        {
            std::lock_guard lock(mu);
            target = seen + 1;
        }
        if (split) {
            write_all(master, line.substr(0, line.size() - 1));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        auto t0 = std::chrono::steady_clock::now();
        write_all(master, split ? std::string("\n") : line);
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, std::chrono::seconds(2), [&] { return seen >= target; })) {
            state.SkipWithError("the line never reached the handler");
            break;
        }
        auto t1 = std::chrono::steady_clock::now();
        state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    }

    stop_link(*link.value());
    link.value().reset();
    engine.reset();
    close(master);
    std::error_code ec;
    std::filesystem::remove_all(data_dir, ec);
}

void BM_LastByteToHandler(benchmark::State& state) { line_to_handler(state, true); }
void BM_WholeLineToHandler(benchmark::State& state) { line_to_handler(state, false); }

BENCHMARK(BM_LastByteToHandler)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);
BENCHMARK(BM_WholeLineToHandler)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(300);

}  // namespace
