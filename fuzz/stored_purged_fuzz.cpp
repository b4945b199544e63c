// The reader of talven_purged.json: see stored_file_fuzz.h.
#include "stored_file_fuzz.h"

// Supplies the record-keys parser and writer, so key lists meet the same round-trip rule as
// devices.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return talven::fuzz_stored_file(data, size, talven::parse_record_keys_json,
                                    [](const auto& value) { return talven::record_keys_to_json(value); });
}
