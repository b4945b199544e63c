// Unicode white space (the White_Space property) in UTF-8 text: trimming and
// splitting into words, for the texts that modems and timers send.
//
// Threads: stateless, any thread.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace talven {

// Byte length of the white-space character that starts `s`, or 0 (also for
// bytes that are not valid UTF-8, which never count as white space).
size_t white_space_len(std::string_view s);
std::string_view trim_white_space(std::string_view s);
// The words between runs of white space, in order.
std::vector<std::string_view> split_white_space(std::string_view s);

}  // namespace talven
