/*
 * Checks, repairs, counts and cuts UTF-8 text. utf8_sequence_length alone decides which sequences
 * are well formed: the validity check stops at its first 0, while the lossy decoder uses `bad` to
 * step past the damage. Cutting and counting only tell lead bytes from continuation bytes, so on
 * ill-formed text their counts can differ from a decoder's.
 */
#include "base/utf8.h"

#include <cstring>

namespace talven {

namespace {

bool starts_char(char c) { return (static_cast<uint8_t>(c) & 0xC0) != 0x80; }

}  // namespace

size_t utf8_sequence_length(const uint8_t* p, size_t n, size_t& bad) {
    const uint8_t b = p[0];
    if (b < 0x80) return 1;
    size_t need = 0;
    uint8_t lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (b >= 0xC2 && b <= 0xDF) {
        need = 2;
    } else if (b == 0xE0) {
        need = 3, lo = 0xA0;  // no overlong forms
    } else if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) {
        need = 3;
    } else if (b == 0xED) {
        need = 3, hi = 0x9F;  // no surrogates
    } else if (b == 0xF0) {
        need = 4, lo = 0x90;
    } else if (b >= 0xF1 && b <= 0xF3) {
        need = 4;
    } else if (b == 0xF4) {
        need = 4, hi = 0x8F;  // nothing above U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    // Only the second byte has a narrowed range. E0 9F fails here with bad 1, so 9F is then judged
    // as a sequence of its own.
    if (n < 2 || p[1] < lo || p[1] > hi) {
        bad = 1;
        return 0;
    }
    // Later bytes are plain continuations. E2 82 41 stops at i = 2, so bad is 2 and 41 is read
    // again as a letter.
    for (size_t i = 2; i < need; ++i) {
        if (i >= n || (p[i] & 0xC0) != 0x80) {
            bad = i;
            return 0;
        }
    }
    return need;
}

bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const uint8_t*>(text.data());
    size_t n = text.size();
    while (n > 0) {
        // Eight ASCII bytes at a time: the common case.
        if (n >= 8) {
            uint64_t word;
            std::memcpy(&word, p, 8);
            // One set top bit in the block is enough to fall through and decode a single sequence;
            // byte order does not matter to the mask.
            if ((word & 0x8080808080808080ULL) == 0) {
                p += 8;
                n -= 8;
                continue;
            }
        }
        size_t bad = 0;
        const size_t len = utf8_sequence_length(p, n, bad);
        if (len == 0) return false;
        p += len;
        n -= len;
    }
    return true;
}

std::string utf8_lossy(std::string_view bytes) {
    const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
    const size_t len = bytes.size();
    std::string out;
    out.reserve(len);
    size_t run = 0;  // start of the pending run of well-formed bytes
    size_t i = 0;
    while (i < len) {
        if (data[i] < 0x80) {
            ++i;
            continue;
        }
        size_t bad = 0;
        const size_t n = utf8_sequence_length(data + i, len - i, bad);
        if (n > 0) {
            i += n;
            continue;
        }
        // For 61 E2 82 62 this copies 61, adds U+FFFD and restarts the run at 3; the last append
        // brings 62.
        out.append(bytes.data() + run, i - run);
        out.append(REPLACEMENT_CHARACTER);
        i += bad;
        run = i;
    }
    out.append(bytes.data() + run, len - run);
    return out;
}

std::string take_chars(std::string_view text, size_t n) {
    size_t end = 0;
    size_t chars = 0;
    while (end < text.size()) {
        if (starts_char(text[end])) {
            // The cut waits for the next lead byte, so the continuation bytes of character n are
            // still taken.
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

std::string with_control_pictures(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        // Where char is signed, bytes from 0x80 up are negative and would pass the test below 0x20
        // without this cast.
        const auto b = static_cast<uint8_t>(c);
        if (b < 0x20 && c != '\t' && c != '\n' && c != '\r') {
            // U+2400 + b: E2 90 80+b. A byte below 0x20 is never part of a
            // longer UTF-8 sequence, so nothing else is touched.
            out += "\xE2\x90";
            out += static_cast<char>(0x80 + b);
        } else {
            out += c;
        }
    }
    return out;
}

}  // namespace talven
