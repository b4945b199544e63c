// A port's two halves and the opener that makes them. The real serial port
// (platform/serial_port) and the simulated modem (sim) both give this shape.
//
// Threads: the opener may be called from any thread, several at once. The
// reading half is used by one reader thread; the writing half by whoever
// holds the Link's writer lock. The port stays open until both are released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/result.h"

namespace talven {

enum class IoErrorKind { NotFound, NotConnected, TimedOut, WouldBlock, Interrupted, WriteZero, Other };

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string text;
};

// "{} (os error {})" from an errno value.
IoError io_error_from_errno(int err);
std::string os_error_text(int err);

template <class T>
using IoResult = Result<T, IoError>;

inline Failure<IoError> io_fail(IoErrorKind kind, std::string text) { return {IoError{kind, std::move(text)}}; }

class PortReader {
public:
    virtual ~PortReader() = default;
    // Returns at once with what is waiting (at least one byte), or fails
    // with TimedOut when nothing arrived within the port's time-out.
    virtual IoResult<size_t> read(uint8_t* buf, size_t len) = 0;
    // As read, but waits for the first byte without a time-out until
    // interrupt() is called (then fails with Interrupted). A port without
    // that wait reads with its time-out.
    virtual IoResult<size_t> read_blocking(uint8_t* buf, size_t len) { return read(buf, len); }
    // Ends a read_blocking under way, or the next one, at once. Any thread.
    virtual void interrupt() {}
    // Bytes received and waiting to be read (the driver's input queue), 0
    // where the port cannot tell. Any thread, also while another one reads.
    virtual size_t queued() { return 0; }
};

class PortWriter {
public:
    virtual ~PortWriter() = default;
    virtual IoResult<size_t> write(const uint8_t* data, size_t len) = 0;
    virtual IoResult<void> flush() = 0;
    // Repeats write until every byte is taken; a write that takes nothing is
    // a WriteZero error.
    IoResult<void> write_all(const uint8_t* data, size_t len);
};

struct PortHalves {
    std::unique_ptr<PortReader> reader;
    std::unique_ptr<PortWriter> writer;
};

using PortOpener = std::shared_ptr<std::function<IoResult<PortHalves>(const std::string& name)>>;

inline constexpr uint32_t SERIAL_BAUD = 9600;
inline constexpr int PORT_TIMEOUT_MS = 50;

}  // namespace talven
