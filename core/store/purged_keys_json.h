// talven_purged.json: the keys of the times the purge removed, a list, with
// the purge's key horizon on the first key. Read and written as
// json_reader.h and json_writer.h say; pure, any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/record_key_set.h"
#include "store/types.h"

namespace talven {

// [{"deviceNum":1,"microseconds":…,"enteredBib":"12"},…]
std::string record_keys_to_json(const std::vector<RecordKey>& keys);
// The purge's key horizon, when given, rides on the first key as
// "keyHorizon" (Unix µs), a key that readers of the plain list skip; with
// no keys there is nothing for it to protect, and it is left out.
std::string record_keys_to_json(const PurgedKeySet& keys, std::optional<int64_t> horizon_us = std::nullopt);

// A fault fails the whole text (see json_reader.h for the error's form).
Result<std::vector<RecordKey>> parse_record_keys_json(std::string_view text);
struct PurgedKeysFile {
    std::vector<RecordKey> keys;
    std::optional<int64_t> horizon_us;  // "keyHorizon" of the first key
};
Result<PurgedKeysFile> parse_purged_keys_json(std::string_view text);

}  // namespace talven
