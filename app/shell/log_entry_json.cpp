/*
 * Builds the JSON by appending to one string, so a list of entries needs no temporary string per
 * entry.
 */
#include "shell/log_entry_json.h"

#include <charconv>

#include "store/json_writer.h"

namespace talven {

void serialize_log_entry(const LogEntry& entry, std::string& out) {
    char digits[24];
    auto end = std::to_chars(digits, digits + sizeof digits, entry.at).ptr;
    out += "{\"at\":";
    out.append(digits, end);
    out += ",\"level\":\"";
    out += log_level_json(entry.level);
    out += "\",\"message\":";
    append_json_string(out, entry.message);  // bad UTF-8 becomes U+FFFD
    out += '}';
}

std::string serialize_log_entries(const std::vector<LogEntry>& entries) {
    std::string out;
    // Room for a guessed 96 bytes per entry plus the two brackets; longer messages only make the
    // string grow.
    out.reserve(entries.size() * 96 + 2);
    out += '[';
    bool first = true;
    for (const LogEntry& entry : entries) {
        if (!first) out += ',';
        first = false;
        serialize_log_entry(entry, out);
    }
    out += ']';
    return out;
}

}  // namespace talven
