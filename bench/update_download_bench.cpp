// Memory of an update download: a package stream of 300 MiB without an
// announced length (the ceiling is 256 MiB, so it is refused) from a
// loopback server in a child process. The figure is the growth of this
// process's peak resident memory over the download; the package goes to
// its private file piece by piece, so it should stay flat.
//   build/rel/bench/update_download_bench
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>

#include "shell/update/updater.h"

namespace {

constexpr size_t STREAM_BYTES = size_t{300} << 20;

double peak_rss_mib() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

// Answers one request with 200 and STREAM_BYTES, then closes.
pid_t serve_stream(int& port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(fd, 1);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    port = ntohs(addr.sin_port);
    pid_t pid = ::fork();
    if (pid != 0) {
        ::close(fd);
        return pid;
    }
    std::signal(SIGPIPE, SIG_IGN);
    int conn = ::accept(fd, nullptr, nullptr);
    char request[4096];
    (void)::read(conn, request, sizeof request);
    const char* head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nConnection: close\r\n\r\n";
    (void)::write(conn, head, std::strlen(head));
    std::string chunk(64 * 1024, 'M');
    for (size_t sent = 0; sent < STREAM_BYTES; sent += chunk.size())
        if (::write(conn, chunk.data(), chunk.size()) <= 0) break;
    ::close(conn);
    ::_exit(0);
}

void BM_Stream300MiBPackage(benchmark::State& state) {
    auto base = std::filesystem::temp_directory_path() / "talven-download-bench";
    std::filesystem::create_directories(base);
    double growth = 0;
    for (auto _ : state) {
        int port = 0;
        pid_t server = serve_stream(port);
        talven::UpdaterConfig config;
        config.public_key = "";
        config.user_agent = "talven-bench";
        config.download_base = base;
        talven::FoundUpdate update;
        update.version = "0.2.0";
        update.url = "http://127.0.0.1:" + std::to_string(port) + "/pkg";
        const double before = peak_rss_mib();
        auto result = talven::download_update(config, update);
        growth = peak_rss_mib() - before;
        benchmark::DoNotOptimize(result.ok());
        ::kill(server, SIGTERM);
        ::waitpid(server, nullptr, 0);
    }
    std::filesystem::remove_all(base);
    state.counters["peak_rss_growth_mib"] = growth;
}
BENCHMARK(BM_Stream300MiBPackage)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
