// Cuts the bytes received from the modem into CR LF lines: bytes in, lines
// out, with no transport of its own, so the line rules are tested by
// feeding it byte streams.
//
// Threads: one framer belongs to one reader; it is not shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talven {

inline constexpr size_t MAX_LINE_BYTES = 4096;

class LineFramer {
public:
    // A line that grows beyond `max_bytes` without ending is dropped, and
    // the bytes after it start a new one.
    explicit LineFramer(size_t max_bytes = MAX_LINE_BYTES) : max_bytes_(max_bytes) { line_.reserve(max_bytes + 1); }

    // Calls on_line(std::string_view) for every line these bytes complete,
    // CR LF included, in order. A lone CR or LF ends no line.
    template <class OnLine>
    void feed(const uint8_t* data, size_t n, OnLine&& on_line) {
        for (size_t i = 0; i < n; ++i) {
            line_.push_back(static_cast<char>(data[i]));
            const size_t len = line_.size();
            if (len >= 2 && line_[len - 2] == '\r' && line_[len - 1] == '\n') {
                // Emptied even when on_line throws, so the next line starts clean.
                struct Clear {
                    std::string& s;
                    ~Clear() { s.clear(); }
                } clear{line_};
                on_line(std::string_view(line_));
            } else if (len > max_bytes_) {
                line_.clear();
            }
        }
    }

private:
    size_t max_bytes_;
    std::string line_;
};

}  // namespace talven
