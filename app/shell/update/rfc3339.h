// RFC 3339 date-times ("2026-12-16T09:30:00Z", "2026-12-16T10:30:00.5+01:00"),
// as a release manifest writes its publication time.
//
// Pure function; any thread.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"

namespace talven {

struct Rfc3339Time {
    int64_t unix_seconds = 0;  // the instant, in UTC
    uint32_t nanoseconds = 0;
    int32_t offset_minutes = 0;  // as written
};

// Strict: four-digit year, every field with its digits, a "T" (or "t" or a
// blank) between date and time, seconds up to 60 (a leap second), an
// optional fraction, "Z"/"z" or "+hh:mm"/"-hh:mm". The error names the part.
Result<Rfc3339Time> parse_rfc3339(std::string_view text);

}  // namespace talven
