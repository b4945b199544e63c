#include "base/white_space.h"

#include <cstdint>

namespace talven {

namespace {

// Length of the white-space character that ends `s`, or 0. Every white-space
// sequence starts with a byte that cannot continue another sequence, so a
// match at the end is a whole character.
size_t trailing_white_space_len(std::string_view s) {
    for (size_t n = 1; n <= 3 && n <= s.size(); ++n)
        if (white_space_len(s.substr(s.size() - n)) == n) return n;
    return 0;
}

}  // namespace

size_t white_space_len(std::string_view s) {
    if (s.empty()) return 0;
    auto b = [&](size_t i) { return static_cast<uint8_t>(s[i]); };
    const uint8_t c = b(0);
    if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
    if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;  // U+0085, U+00A0
    if (s.size() >= 3) {
        const uint8_t c1 = b(1), c2 = b(2);
        if (c == 0xE1 && c1 == 0x9A && c2 == 0x80) return 3;  // U+1680
        if (c == 0xE2 && c1 == 0x80 && ((c2 >= 0x80 && c2 <= 0x8A) || c2 == 0xA8 || c2 == 0xA9 || c2 == 0xAF))
            return 3;                                         // U+2000..U+200A, U+2028, U+2029, U+202F
        if (c == 0xE2 && c1 == 0x81 && c2 == 0x9F) return 3;  // U+205F
        if (c == 0xE3 && c1 == 0x80 && c2 == 0x80) return 3;  // U+3000
    }
    return 0;
}

std::string_view trim_white_space(std::string_view s) {
    while (size_t n = white_space_len(s)) s.remove_prefix(n);
    while (size_t n = trailing_white_space_len(s)) s.remove_suffix(n);
    return s;
}

std::vector<std::string_view> split_white_space(std::string_view s) {
    std::vector<std::string_view> words;
    size_t i = 0;
    while (i < s.size()) {
        if (size_t n = white_space_len(s.substr(i))) {
            i += n;
            continue;
        }
        const size_t start = i;
        while (i < s.size() && white_space_len(s.substr(i)) == 0) ++i;
        words.push_back(s.substr(start, i - start));
    }
    return words;
}

}  // namespace talven
