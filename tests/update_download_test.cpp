// The package download against servers that misbehave slowly: one that
// trickles bytes for ever is ended by the overall deadline (injected, short)
// even though it stays above the low-speed limit, and nothing of it stays
// on disk.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "shell/update/updater.h"
#include "temp_dir.h"

namespace talven {
namespace {

// Plain HTTP on loopback: answers 200 without a length, then 2 KiB a second
// until it is destroyed.
class TrickleServer {
public:
    TrickleServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd_, 4), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { serve(); });
    }
    ~TrickleServer() {
        stop_ = true;
        thread_.join();
        ::close(fd_);
    }
    int port() const { return port_; }

private:
    void serve() {
        pollfd p{fd_, POLLIN, 0};
        while (!stop_ && ::poll(&p, 1, 50) <= 0) {
        }
        if (stop_) return;
        int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        char request[4096];
        (void)::recv(conn, request, sizeof request, 0);
        const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n\r\n";
        (void)::send(conn, head.data(), head.size(), MSG_NOSIGNAL);
        const std::string piece(205, 'M');
        // The pace is what is under test, not a wait for something.
        while (!stop_ && ::send(conn, piece.data(), piece.size(), MSG_NOSIGNAL) > 0)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ::close(conn);
    }

    int fd_ = -1;
    int port_ = 0;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

TEST(UpdateDownloadTest, AnEndlessSlowDownloadEndsAtTheDeadline) {
    testing::TempDir dir;
    TrickleServer server;
    UpdaterConfig config;
    config.public_key = "unused";
    config.user_agent = "talven-updater/test";
    config.download_base = dir.path();
    config.download_timeout = std::chrono::milliseconds(1500);  // 2 KiB/s passes the low-speed limit
    FoundUpdate update;
    update.version = "0.2.0";
    update.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/pkg/talven.deb";

    auto started = std::chrono::steady_clock::now();
    auto package = download_update(config, update);
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(package.ok());
    EXPECT_NE(package.error().find("timed out"), std::string::npos) << package.error();
    EXPECT_GE(took, std::chrono::milliseconds(1500));
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));  // the private file went with it
}

}  // namespace
}  // namespace talven
