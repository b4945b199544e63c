// Semantic versions (major.minor.patch, optional pre-release after "-" and
// build metadata after "+") and their precedence, as release manifests and
// signed trusted comments write them.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talven {

struct SemVer {
    uint64_t major = 0;
    uint64_t minor = 0;
    uint64_t patch = 0;
    std::vector<std::string> pre;    // identifiers between the dots
    std::vector<std::string> build;  // identifiers between the dots
};

// Reads "1.2.3", "1.2.3-rc.1", "1.2.3+build.5" strictly: no leading zeros
// in numbers and numeric pre-release identifiers, identifiers of
// [0-9A-Za-z-] only, nothing around the text.
Result<SemVer> parse_semver(std::string_view text);

// The text without any "v" characters at its start.
std::string_view strip_leading_v(std::string_view text);

// Written out again: "1.2.3-rc.1+build.5".
std::string to_string(const SemVer& v);

// Precedence: major, minor, patch numerically; a pre-release before the
// same version without one; pre-release identifiers one by one (numeric
// numerically and before alphanumeric, alphanumeric in ASCII order, a
// shorter list first when the shared ones are equal); then, between
// versions equal in all of that, the build metadata compared the same way
// (none first). Negative, zero or positive.
int compare_semver(const SemVer& a, const SemVer& b);

inline bool operator==(const SemVer& a, const SemVer& b) { return compare_semver(a, b) == 0; }

}  // namespace talven
