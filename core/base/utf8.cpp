#include "base/utf8.h"

#include <cstdint>

namespace talven {

namespace {

bool starts_char(char c) { return (static_cast<uint8_t>(c) & 0xC0) != 0x80; }

}  // namespace

std::string take_chars(std::string_view text, size_t n) {
    size_t end = 0;
    size_t chars = 0;
    while (end < text.size()) {
        if (starts_char(text[end])) {
            if (chars == n) break;
            ++chars;
        }
        ++end;
    }
    return std::string(text.substr(0, end));
}

size_t count_chars(std::string_view text) {
    size_t n = 0;
    for (char c : text) n += starts_char(c);
    return n;
}

}  // namespace talven
