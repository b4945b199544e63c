// What the writers of every stored file share. A stored file is written byte
// for byte: compact, keys in fixed order, unset fields as null unless the
// file's own writer says otherwise, only the quote, the backslash and control
// characters escaped.
//
// Pure: no I/O, no shared state, any thread.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>

namespace talven {

// Appends `s` as a JSON string. Bytes that are not valid UTF-8 are written
// as U+FFFD (as utf8_lossy replaces them), so the file always reads back.
void append_json_string(std::string& out, std::string_view s);

template <class Int>
void append_int(std::string& out, Int v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, r.ptr);
}

inline void append_opt_string(std::string& out, const std::optional<std::string>& v) {
    if (v) append_json_string(out, *v);
    else out += "null";
}

template <class Int>
void append_opt_int(std::string& out, const std::optional<Int>& v) {
    if (v) append_int(out, *v);
    else out += "null";
}

}  // namespace talven
