/*
 * Turns errno values into IoError and repeats partial writes until a whole buffer is out.
 */
#include "platform/port.h"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace talven {

std::string os_error_text(int err) {
    char buf[256];
    const char* msg = strerror_r(err, buf, sizeof buf);  // GNU variant
    return fmt::format("{} (os error {})", msg, err);
}

IoError io_error_from_errno(int err) {
    IoErrorKind kind = IoErrorKind::Other;
    switch (err) {
        // Denied access shares a kind with a missing device; just the text tells them apart.
        case ENOENT: case ENXIO: case ENODEV: case EACCES: case EPERM: kind = IoErrorKind::NotFound; break;
        case EAGAIN: kind = IoErrorKind::WouldBlock; break;
        case EINTR: kind = IoErrorKind::Interrupted; break;
        case ETIMEDOUT: kind = IoErrorKind::TimedOut; break;
        case ENOTCONN: kind = IoErrorKind::NotConnected; break;
        default: break;
    }
    return IoError{kind, os_error_text(err)};
}

IoResult<void> PortWriter::write_all(const uint8_t* data, size_t len) {
    while (len > 0) {
        auto n = write(data, len);
        if (!n) {
            // An interrupted write is repeated with the same pointer and length. Other errors end
            // the loop without telling how many bytes had gone out.
            if (n.error().kind == IoErrorKind::Interrupted) continue;
            return fail_with(n.take_error());
        }
        // Without this check a writer that keeps taking nothing would loop forever.
        if (n.value() == 0) return io_fail(IoErrorKind::WriteZero, "failed to write whole buffer");
        data += n.value();
        len -= n.value();
    }
    return {};
}

}  // namespace talven
