// A pseudo-terminal whose far end plays the radio modem: the program opens
// the terminal side by its path, the test reads and writes the far end.
// Optionally reached through a symlink, which replug() re-points at a new
// terminal, as a USB adapter coming back under the same name.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>

namespace talven::testing {

class PtyModem {
public:
    // `link`: when not empty, a symlink made at that path to the terminal.
    explicit PtyModem(std::filesystem::path link = {});
    ~PtyModem();
    PtyModem(const PtyModem&) = delete;
    PtyModem& operator=(const PtyModem&) = delete;

    // The name to open: the symlink when there is one, else /dev/pts/N.
    std::string path() const;
    // The terminal itself (/dev/pts/N).
    const std::string& device() const { return device_; }
    int far_fd() const { return master_; }

    // Writes all bytes to the far end (as the modem sending them).
    void send(std::string_view bytes);
    // Everything the program wrote that arrives within `timeout_ms`, returned
    // as soon as `want` bytes are in (0: wait the whole time).
    std::string receive(size_t want, int timeout_ms);

    // Closes the far end: the program's side is hung up.
    void unplug();
    // A new terminal, with the symlink re-pointed at it.
    void replug();

private:
    void open_pair();
    void point_link();

    std::filesystem::path link_;
    std::string device_;
    int master_ = -1;
};

// Polls `pred` every millisecond until it holds or `timeout_ms` passed.
inline bool poll_until(const std::function<bool()>& pred, int timeout_ms = 2000) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    while (!pred()) {
        if (std::chrono::steady_clock::now() >= deadline) return pred();
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace talven::testing
