/*
 * Appends text to a growing string as a quoted JSON string, in one pass over its bytes. Bytes that
 * need no change are copied in stretches: `run` marks where the unwritten stretch starts, and
 * flush copies it when an escape or a replacement interrupts it, and once more at the end.
 */
#include "store/json_writer.h"

#include "base/utf8.h"

namespace talven {

void append_json_string(std::string& out, std::string_view s) {
    static constexpr char HEX[] = "0123456789abcdef";
    out += '"';
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* e = p + s.size();
    const auto* run = p;
    auto flush = [&] { out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run)); };
    while (p < e) {
        unsigned char c = *p;
        if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
            ++p;
            continue;
        }
        if (c >= 0x80) {
            size_t bad = 0;
            const size_t n = utf8_sequence_length(p, static_cast<size_t>(e - p), bad);
            if (n != 0) {
                p += n;
                continue;
            }
            flush();
            out += REPLACEMENT_CHARACTER;
            p += bad;
            // The next stretch starts behind the replaced bytes; otherwise the next flush would
            // copy them as well.
            run = p;
            continue;
        }
        flush();
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\t': out += "\\t"; break;
            case '\n': out += "\\n"; break;
            case '\f': out += "\\f"; break;
            case '\r': out += "\\r"; break;
            default:
                out += "\\u00";
                out += HEX[c >> 4];
                out += HEX[c & 0x0F];
        }
        run = ++p;
    }
    flush();
    out += '"';
}

}  // namespace talven
