// Random (version 4) UUIDs from the system's cryptographic random source.
#pragma once

#include <string>

namespace talven {

// 36 characters: lower-case hex in groups of 8-4-4-4-12, version nibble 4,
// variant bits 10.
std::string make_uuid_v4();

}  // namespace talven
