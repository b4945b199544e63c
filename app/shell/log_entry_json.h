// The JSON form of a log entry, in the "log" event and in the reply of
// `logs`: {"at":…,"level":"…","message":"…"}, compact, keys in that order.
// The message is written as UTF-8 with '"', '\' and control characters
// escaped; bytes that are not valid UTF-8 become U+FFFD, so the output is
// always valid JSON. Never throws (short of memory).
#pragma once

#include <string>
#include <vector>

#include "base/log.h"

namespace talven {

// Appends the entry's JSON object to `out`.
void serialize_log_entry(const LogEntry& entry, std::string& out);
// The entries as a JSON array, oldest first as given.
std::string serialize_log_entries(const std::vector<LogEntry>& entries);

}  // namespace talven
