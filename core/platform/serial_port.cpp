#include "platform/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

namespace talven {

namespace {

IoError last_os_error() { return io_error_from_errno(errno); }

Failure<IoError> hung_up() { return io_fail(IoErrorKind::NotConnected, PORT_HUNG_UP_TEXT); }

// Held by another open or another program's lock: whichever check refuses
// it, the cause comes first in words the operator (and the page's sorting
// of port errors) can act on, then the system's own text.
Failure<IoError> port_locked(int err) {
    return io_fail(IoErrorKind::NotFound, "locked by another program: " + os_error_text(err));
}

// The open description and its exclusive claim. Each half holds a descriptor
// of its own plus a share of this; the last half to go clears the claim.
struct PortClaim {
    int fd;
    explicit PortClaim(int f) : fd(f) {}
    PortClaim(const PortClaim&) = delete;
    PortClaim& operator=(const PortClaim&) = delete;
    ~PortClaim() {
        ioctl(fd, TIOCNXCL);  // fails on a hung-up device: nothing left to clear
        close(fd);            // also ends the flock once both halves are closed
    }
};

class SerialReader final : public PortReader {
public:
    SerialReader(int fd, int wake_fd, std::shared_ptr<PortClaim> claim)
        : fd_(fd), wake_fd_(wake_fd), claim_(std::move(claim)) {}
    ~SerialReader() override {
        close(fd_);
        close(wake_fd_);
    }

    IoResult<size_t> read(uint8_t* buf, size_t len) override { return read_within(buf, len, PORT_TIMEOUT_MS); }
    // An idle port then costs no wake-up at all, instead of one per time-out.
    IoResult<size_t> read_blocking(uint8_t* buf, size_t len) override { return read_within(buf, len, -1); }

    void interrupt() override {
        const uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
    }

    size_t queued() override {
        int n = 0;
        return ioctl(fd_, TIOCINQ, &n) == 0 && n > 0 ? static_cast<size_t>(n) : 0;
    }

private:
    IoResult<size_t> read_within(uint8_t* buf, size_t len, int timeout_ms) {
        pollfd p[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        int r = ::poll(p, 2, timeout_ms);
        if (r < 0) return fail_with(last_os_error());
        if (r == 0) return io_fail(IoErrorKind::TimedOut, "Operation timed out");
        if (p[1].revents & POLLIN) {
            uint64_t count = 0;
            (void)!::read(wake_fd_, &count, sizeof count);
            return io_fail(IoErrorKind::Interrupted, "interrupted");
        }
        if (p[0].revents & POLLNVAL) return fail_with(io_error_from_errno(EBADF));
        const bool hangup = (p[0].revents & (POLLHUP | POLLERR)) != 0;
        ssize_t n = ::read(fd_, buf, len);
        if (n > 0) return static_cast<size_t>(n);
        if (n < 0) {
            int err = errno;
            if (err == EAGAIN && hangup) return hung_up();
            return fail_with(io_error_from_errno(err));
        }
        // A hung-up tty reads 0 bytes for ever: that is the loss of the
        // device, not an empty read.
        if (hangup) return hung_up();
        return size_t{0};
    }

    int fd_;
    int wake_fd_;
    std::shared_ptr<PortClaim> claim_;
};

class SerialWriter final : public PortWriter {
public:
    SerialWriter(int fd, std::shared_ptr<PortClaim> claim) : fd_(fd), claim_(std::move(claim)) {}
    ~SerialWriter() override { close(fd_); }

    // Takes what the driver accepts within the write time-out, in total.
    IoResult<size_t> write(const uint8_t* data, size_t len) override {
        using std::chrono::steady_clock;
        const auto deadline = steady_clock::now() + std::chrono::milliseconds(PORT_TIMEOUT_MS);
        size_t done = 0;
        while (done < len) {
            ssize_t n = ::write(fd_, data + done, len - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) {
                if (done > 0) break;
                return fail_with(last_os_error());
            }
            auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - steady_clock::now()).count();
            if (left <= 0) break;
            pollfd p{fd_, POLLOUT, 0};
            int r = ::poll(&p, 1, static_cast<int>(left));
            if (r < 0 && errno != EINTR) {
                if (done > 0) break;
                return fail_with(last_os_error());
            }
            if (r == 0) break;
            if ((p.revents & POLLOUT) == 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0) {
                if (done > 0) break;
                return hung_up();
            }
        }
        return done;
    }

    // Returns once the driver has sent what it holds.
    IoResult<void> flush() override {
        while (tcdrain(fd_) != 0) {
            if (errno != EINTR) return fail_with(last_os_error());
        }
        return {};
    }

private:
    int fd_;
    std::shared_ptr<PortClaim> claim_;
};

Failure<IoError> close_and_fail(int fd, int err) {
    close(fd);
    return fail_with(io_error_from_errno(err));
}

}  // namespace

IoResult<PortHalves> open_serial_port(const std::string& name) {
    const std::string path = (!name.empty() && name[0] == '/') ? name : "/dev/" + name;

    // Non-blocking so that the open does not wait for carrier; reads and
    // writes wait with poll() instead.
    int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == EBUSY) return port_locked(errno);  // TIOCEXCL set by another open
        return fail_with(last_os_error());
    }

    // TIOCEXCL alone does not stop a privileged process, so the device is
    // also locked; either way a second open gets "busy".
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err != EWOULDBLOCK) return close_and_fail(fd, err);
        close(fd);
        return port_locked(err);
    }

    termios tio{};
    if (tcgetattr(fd, &tio) != 0) return close_and_fail(fd, errno);
    cfmakeraw(&tio);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CREAD | CLOCAL;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (cfsetispeed(&tio, B9600) != 0 || cfsetospeed(&tio, B9600) != 0) return close_and_fail(fd, errno);
    if (tcsetattr(fd, TCSANOW, &tio) != 0) return close_and_fail(fd, errno);

    if (ioctl(fd, TIOCEXCL) != 0) return close_and_fail(fd, errno);

    // A pseudo-terminal has no modem lines and refuses this.
    int lines = TIOCM_DTR | TIOCM_RTS;
    (void)ioctl(fd, TIOCMBIC, &lines);

    int read_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (read_fd < 0) return close_and_fail(fd, errno);
    int write_fd = fcntl(fd, F_DUPFD_CLOEXEC, 0);
    if (write_fd < 0) {
        int err = errno;
        close(read_fd);
        return close_and_fail(fd, err);
    }
    int wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wake_fd < 0) {
        int err = errno;
        close(read_fd);
        close(write_fd);
        return close_and_fail(fd, err);
    }

    auto claim = std::make_shared<PortClaim>(fd);
    PortHalves halves;
    halves.reader = std::make_unique<SerialReader>(read_fd, wake_fd, claim);
    halves.writer = std::make_unique<SerialWriter>(write_fd, std::move(claim));
    return halves;
}

PortOpener serial_port_opener() {
    return std::make_shared<std::function<IoResult<PortHalves>(const std::string&)>>(
        [](const std::string& name) { return open_serial_port(name); });
}

}  // namespace talven
