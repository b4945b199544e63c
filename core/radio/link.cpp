#include "radio/link.h"

#include <pthread.h>

#include <chrono>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "radio/protocol.h"

namespace talven {

namespace {

// Linux keeps 15 bytes of a thread name; cut at a character boundary.
std::string thread_name_for(const std::string& port_name) {
    std::string name = fmt::format("serial-read {}", port_name);
    if (name.size() <= 15) return name;
    size_t cut = 15;
    while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80) --cut;
    name.resize(cut);
    return name;
}

// Each byte as the code point of its value (U+0000..U+00FF), so the reply
// is valid UTF-8 whatever the modem sent.
void append_latin1(std::string& out, const uint8_t* data, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        uint8_t b = data[i];
        if (b < 0x80) {
            out.push_back(static_cast<char>(b));
        } else {
            out.push_back(static_cast<char>(0xC0 | (b >> 6)));
            out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
        }
    }
}

// The writing half is destroyed (closing its descriptor) outside the lock.
void release_writer(Link& link) {
    std::unique_ptr<PortWriter> gone;
    std::lock_guard lock(link.writer_mu);
    gone = std::move(link.writer);
}

// Ends a blocking read of the reader thread, so it sees a stop at once.
void interrupt_reader(Link& link) {
    std::lock_guard lock(link.reader_mu);
    if (link.reader_view) link.reader_view->interrupt();
}

// The reader thread. It holds the Link weakly: a released Link interrupts
// its read, and it ends at its next look. It never logs and never reopens
// the port.
void reader_loop(std::weak_ptr<Link> weak_link, const LineHandler& on_line, std::shared_ptr<PortReader> reader) {
    std::optional<std::string> error;
    try {
        uint8_t chunk[READ_CHUNK_BYTES];
        LineFramer framer;
        uint64_t lines_seen = 0;

        for (;;) {
            {
                auto link = weak_link.lock();
                if (!link || link->stop_requested.load()) break;
                // Bytes already queued count as in hand from before the read
                // that takes them out of the queue, so the poll thread never
                // sees them in neither place.
                link->input_in_hand.store(reader->queued() > 0);
            }
            auto got = reader->read_blocking(chunk, sizeof chunk);
            if (!got) {
                auto kind = got.error().kind;
                if (kind == IoErrorKind::WouldBlock || kind == IoErrorKind::TimedOut ||
                    kind == IoErrorKind::Interrupted)
                    continue;
                error = got.error().text;
                break;
            }
            size_t n = got.value();
            if (n == 0) {
                std::this_thread::sleep_for(std::chrono::milliseconds(EMPTY_READ_PAUSE_MS));
                continue;
            }

            {
                auto link = weak_link.lock();
                if (!link) break;
                link->input_in_hand.store(true);
                // Decided once per chunk: a dialogue that ends mid-chunk
                // still gets the whole chunk.
                if (link->busy.load()) {
                    std::lock_guard lock(link->reply_mu);
                    append_latin1(link->reply, chunk, n);
                    continue;
                }
            }

            framer.feed(chunk, n, [&](std::string_view line) {
                // The first line after opening may be whatever was on the
                // wire before (the tail of a line, the simulator's noise):
                // handed over only when it is a whole frame whose check holds.
                const bool first = lines_seen++ == 0;
                if (on_line && (!first || parse_frame(line).ok())) on_line(line);
            });
        }
    } catch (const std::exception& e) {
        error = fmt::format("the serial reader failed: {}", e.what());
    } catch (...) {
        error = "the serial reader failed";
    }

    // Both halves are let go before `alive` turns false: the owner reopens
    // at once, and an unplugged USB adapter keeps its device name only if
    // nothing holds the old one open.
    if (auto link = weak_link.lock()) {
        std::lock_guard lock(link->reader_mu);
        link->reader_view.reset();
        link->input_in_hand.store(false);
    }
    reader.reset();
    if (auto link = weak_link.lock()) {
        if (error) {
            {
                std::lock_guard lock(link->error_mu);
                link->last_error = std::move(error);
            }
            release_writer(*link);
        }
        link->alive.store(false);
    }
}

Failure<IoError> port_closed() { return io_fail(IoErrorKind::NotConnected, "the port is closed"); }

}  // namespace

Link::~Link() {
    stop_requested.store(true);
    interrupt_reader(*this);
    // Never joined here: this may run on the reader thread itself, and the
    // reader ends on its own at its next look.
    std::lock_guard lock(thread_mu);
    if (reader_thread.joinable()) reader_thread.detach();
}

IoResult<std::shared_ptr<Link>> open_link(const PortOpener& opener, const std::string& port_name,
                                          LineHandler on_line) {
    if (!opener || !*opener) return io_fail(IoErrorKind::Other, "no port opener");
    auto opened = (*opener)(port_name);
    if (!opened) return fail_with(opened.take_error());
    PortHalves halves = std::move(opened.value());

    auto link = std::make_shared<Link>();
    link->port_name = port_name;
    link->writer = std::move(halves.writer);
    std::shared_ptr<PortReader> reader = std::move(halves.reader);
    link->reader_view = reader;

    std::weak_ptr<Link> weak_link = link;
    std::string name = thread_name_for(port_name);
    try {
        std::lock_guard lock(link->thread_mu);
        link->reader_thread = std::thread(
            [weak_link, on_line = std::move(on_line), name, reader = std::move(reader)]() mutable {
                pthread_setname_np(pthread_self(), name.c_str());
                reader_loop(std::move(weak_link), on_line, std::move(reader));
            });
    } catch (const std::system_error& e) {
        // The reading half went with the failed thread's callable; releasing
        // the Link closes the writing half.
        link->reader_view.reset();
        link->alive.store(false);
        return fail_with(io_error_from_errno(e.code().value()));
    }
    return link;
}

IoResult<void> write_bytes(Link& link, const uint8_t* data, size_t len) {
    if (!link.alive.load()) return port_closed();
    std::lock_guard lock(link.writer_mu);
    if (!link.writer) return port_closed();
    if (auto w = link.writer->write_all(data, len); !w) return w;
    return link.writer->flush();
}

IoResult<bool> write_bytes_unless_busy(Link& link, const uint8_t* data, size_t len) {
    if (!link.alive.load()) return port_closed();
    std::lock_guard lock(link.writer_mu);
    if (!link.writer) return port_closed();
    if (link.busy.load()) return false;
    if (auto w = link.writer->write_all(data, len); !w) return fail_with(w.take_error());
    if (auto f = link.writer->flush(); !f) return fail_with(f.take_error());
    return true;
}

std::optional<std::string> link_last_error(Link& link) {
    std::lock_guard lock(link.error_mu);
    return link.last_error;
}

bool link_input_waiting(Link& link) {
    // The queue first: bytes leave it only after input_in_hand is set.
    {
        std::lock_guard lock(link.reader_mu);
        if (link.reader_view && link.reader_view->queued() > 0) return true;
    }
    return link.input_in_hand.load();
}

void stop_link(Link& link) {
    link.stop_requested.store(true);
    interrupt_reader(link);
    std::lock_guard lock(link.thread_mu);
    std::thread t = std::move(link.reader_thread);
    if (!t.joinable()) return;
    if (t.get_id() == std::this_thread::get_id()) {
        t.detach();
        return;
    }
    try {
        t.join();
    } catch (...) {
        // A failed join leaves nothing to wait for.
        if (t.joinable()) t.detach();
    }
}

void close_link(Link& link) {
    stop_link(link);
    release_writer(link);
}

}  // namespace talven
