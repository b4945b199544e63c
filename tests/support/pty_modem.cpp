#include "pty_modem.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <stdexcept>
#include <system_error>

namespace talven::testing {

namespace {
[[noreturn]] void throw_errno(const char* what) { throw std::system_error(errno, std::generic_category(), what); }
}  // namespace

PtyModem::PtyModem(std::filesystem::path link) : link_(std::move(link)) {
    open_pair();
    if (!link_.empty()) point_link();
}

PtyModem::~PtyModem() {
    unplug();
    if (!link_.empty()) {
        std::error_code ec;
        std::filesystem::remove(link_, ec);
    }
}

void PtyModem::open_pair() {
    int master = -1, slave = -1;
    char name[256] = {};
    // Default (cooked) settings: the program's opener must make it raw.
    if (openpty(&master, &slave, name, nullptr, nullptr) != 0) throw_errno("openpty");
    // Only the program holds the terminal side, so closing it shows here
    // as a hang-up.
    close(slave);
    int flags = fcntl(master, F_GETFL);
    fcntl(master, F_SETFL, flags | O_NONBLOCK);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    master_ = master;
    device_ = name;
}

void PtyModem::point_link() {
    auto tmp = link_;
    tmp += ".new";
    std::filesystem::remove(tmp);
    std::filesystem::create_symlink(device_, tmp);
    std::filesystem::rename(tmp, link_);
}

std::string PtyModem::path() const { return link_.empty() ? device_ : link_.string(); }

void PtyModem::send(std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n > 0) {
            bytes.remove_prefix(static_cast<size_t>(n));
        } else if (n < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd p{master_, POLLOUT, 0};
            ::poll(&p, 1, 100);
        } else {
            throw_errno("write to pty");
        }
    }
}

std::string PtyModem::receive(size_t want, int timeout_ms) {
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (want == 0 || out.size() < want) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        if (left <= 0) break;
        pollfd p{master_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
        char buf[4096];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n < 0 && errno == EAGAIN) {
            continue;
        } else {
            // EIO: nobody holds the terminal side (yet or any more).
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return out;
}

void PtyModem::unplug() {
    if (master_ >= 0) close(master_);
    master_ = -1;
    // Like an adapter that is gone, its name leads nowhere until replugged.
    // Left in place, the name would lead to a freed terminal number that a
    // test running beside this one may be given by openpty.
    if (!link_.empty()) {
        std::error_code ec;
        std::filesystem::remove(link_, ec);
    }
}

void PtyModem::replug() {
    unplug();
    open_pair();
    if (!link_.empty()) point_link();
}

}  // namespace talven::testing
