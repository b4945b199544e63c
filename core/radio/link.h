// A Link: one open port to the radio modem with its reader thread
// ("serial-read {port}"), its locked writer, its busy flag for the modem's
// command mode, and the text of the read error that ended it.
//
// Threads: the reader thread holds the Link only weakly and calls the line
// handler given at opening on its own thread for every complete CR LF line;
// the first after opening only when it is a valid frame. Locks reply_mu, error_mu, writer_mu, thread_mu, reader_mu are
// leaves: nothing else is taken while one is held (a write to the simulated
// port takes the simulator's lock inside writer_mu).
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/port.h"
#include "radio/line_framer.h"

namespace talven {

inline constexpr size_t READ_CHUNK_BYTES = 256;
inline constexpr int EMPTY_READ_PAUSE_MS = 10;

struct Link {
    std::string port_name;

    std::mutex reply_mu;
    std::string reply;  // UTF-8; each received byte as the code point of its value

    std::atomic<bool> stop_requested{false};
    std::atomic<bool> alive{true};

    std::mutex error_mu;
    std::optional<std::string> last_error;

    std::mutex writer_mu;
    std::unique_ptr<PortWriter> writer;

    std::mutex thread_mu;
    std::thread reader_thread;

    // The reading half, shared with the reader thread so that a stop can
    // interrupt its wait and the poll thread can look at the port's input
    // queue; the reader lets go of it before it closes the port.
    std::mutex reader_mu;
    std::shared_ptr<PortReader> reader_view;
    // Set while the reader holds bytes it read and has not yet handed over
    // as lines (or is about to read bytes that wait in the queue).
    std::atomic<bool> input_in_hand{false};

    std::atomic<bool> busy{false};

    ~Link();  // drop_link: asks the reader to stop; never joins from itself
};

// Receives one complete line, CR LF included, on the reader thread. It must
// not throw and should return soon: the next bytes wait for it.
using LineHandler = std::function<void(std::string_view line)>;

// Opens the port through `opener` and starts the reader, which hands each
// line to `on_line`.
IoResult<std::shared_ptr<Link>> open_link(const PortOpener& opener, const std::string& port_name,
                                          LineHandler on_line);
// Writes all bytes and flushes, under the writer lock.
IoResult<void> write_bytes(Link& link, const uint8_t* data, size_t len);
inline IoResult<void> write_bytes(Link& link, std::string_view s) {
    return write_bytes(link, reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
// Writes only while `busy` is clear, checked under the writer lock, so no
// frame goes out once a modem dialogue has begun. Returns false (writing
// nothing) when busy.
IoResult<bool> write_bytes_unless_busy(Link& link, const uint8_t* data, size_t len);
std::optional<std::string> link_last_error(Link& link);
// Whether bytes have come in that the reader has not yet handed over: still
// in the port's input queue, or read and in hand. Any thread; briefly takes
// reader_mu.
bool link_input_waiting(Link& link);
// Stops the reader thread and waits for it.
void stop_link(Link& link);
// stop_link, then closes the writing half, so that an exclusively opened
// port can be opened again even while someone still holds the Link.
void close_link(Link& link);

}  // namespace talven
