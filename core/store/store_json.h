// The JSON forms of the stored files, written byte for byte and read
// strictly. Written: compact, keys in fixed order, unset fields as null
// (a Record's syncTime left out instead), only the quote, the backslash and
// control characters escaped. Read: exactly one value, no byte-order mark,
// integers only within their type, duplicate keys refused, unknown keys
// skipped; an entry may also be an array of its values by position.
//
// Everything here is pure: no I/O, no shared state, any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/utf8.h"
#include "store/record_key_set.h"
#include "store/types.h"

namespace talven {

// Appends `s` as a JSON string. Bytes that are not valid UTF-8 are written
// as U+FFFD (as utf8_lossy replaces them), so the file always reads back.
void append_json_string(std::string& out, std::string_view s);

// Appends one time as the compact object the records file and the snapshot
// share; "syncTime" comes last and only when it is set.
void append_record(std::string& out, const Record& r);

std::string config_to_json(const Config& config);
std::string devices_to_json(const std::vector<Device>& devices);
std::string records_to_json(const std::vector<Record>& records);
// `records`, then `more`, as one array.
std::string records_to_json(const std::vector<Record>& records, const std::vector<Record>& more);
// [{"deviceNum":1,"microseconds":…,"enteredBib":"12"},…]
std::string record_keys_to_json(const std::vector<RecordKey>& keys);
// The purge's key horizon, when given, rides on the first key as
// "keyHorizon" (Unix µs), a key that readers of the plain list skip; with
// no keys there is nothing for it to protect, and it is left out.
std::string record_keys_to_json(const PurgedKeySet& keys, std::optional<int64_t> horizon_us = std::nullopt);

// A fault fails the whole text; the error reads "{} at line {} column {}"
// (line from 1; column: bytes of that line read when reading stopped).
Result<Config> parse_config_json(std::string_view text);
Result<std::vector<Device>> parse_devices_json(std::string_view text);
Result<std::vector<Record>> parse_records_json(std::string_view text);
Result<std::vector<RecordKey>> parse_record_keys_json(std::string_view text);
struct PurgedKeysFile {
    std::vector<RecordKey> keys;
    std::optional<int64_t> horizon_us;  // "keyHorizon" of the first key
};
Result<PurgedKeysFile> parse_purged_keys_json(std::string_view text);

}  // namespace talven
