// The reader of talven_devices.json: see stored_file_fuzz.h.
#include "stored_file_fuzz.h"

// Supplies the devices parser and writer; the lambda wraps the writer so it passes as one
// callable.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    return talven::fuzz_stored_file(data, size, talven::parse_devices_json,
                                    [](const auto& value) { return talven::devices_to_json(value); });
}
