// The shared body of the stored-file targets: the bytes are read as
// load_store reads a file (refused unless valid UTF-8, then parsed
// strictly); whatever is accepted writes back to bytes that read back to the
// same value, and whatever is refused says where.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "store/config_json.h"
#include "store/devices_json.h"
#include "store/purged_keys_json.h"
#include "store/records_json.h"

namespace talven {

template <class Parse, class Write>
int fuzz_stored_file(const uint8_t* data, size_t size, Parse parse, Write write) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    if (!is_valid_utf8(text)) return 0;
    auto parsed = parse(text);
    if (!parsed) {
        const std::string& why = parsed.error();
        if (why.find(" at line ") == std::string::npos || why.find(" column ") == std::string::npos) std::abort();
        return 0;
    }
    const std::string written = write(parsed.value());
    auto again = parse(written);
    if (!again || !(again.value() == parsed.value())) std::abort();
    if (write(again.value()) != written) std::abort();
    return 0;
}

}  // namespace talven
