// UTF-8 text: the one check of well-formed sequences, the one lossy decoding
// (each maximal ill-formed subpart becomes one U+FFFD, as the Unicode
// standard recommends), and character counts and cuts that never split a
// character.
//
// Threads: stateless, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace talven {

inline constexpr std::string_view REPLACEMENT_CHARACTER = "\xEF\xBF\xBD";  // U+FFFD

// Length of the well-formed sequence that starts `n` bytes at `p` (1 to 4;
// n > 0), or 0 when there is none: overlong forms, surrogates and values past
// U+10FFFF are ill-formed. Then `bad` is the length of the maximal
// ill-formed subpart there (at least 1).
size_t utf8_sequence_length(const uint8_t* p, size_t n, size_t& bad);

bool is_valid_utf8(std::string_view text);
// The text with each maximal ill-formed subpart replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// The first n characters (not bytes) of a UTF-8 text.
std::string take_chars(std::string_view text, size_t n);
// The number of characters: every byte that is not a continuation byte.
size_t count_chars(std::string_view text);

// The text with each C0 control byte other than tab, line feed and carriage
// return shown as its Unicode control picture (NUL as U+2400 and so on), for
// a reader that would cut the text at a NUL or hide the others.
std::string with_control_pictures(std::string_view text);

}  // namespace talven
