// UTF-8 text: character counts and cuts that never split a character.
//
// Threads: stateless, any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace talven {

// The first n characters (not bytes) of a UTF-8 text.
std::string take_chars(std::string_view text, size_t n);
// The number of characters: every byte that is not a continuation byte.
size_t count_chars(std::string_view text);

}  // namespace talven
