// Debian packages as update packages: telling one from its first bytes and
// reading its name and version through dpkg-deb (run as a child, every
// argument its own argv entry).
//
// Threads: any; read_deb_fields blocks while dpkg-deb runs.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talven {

// The ar archive's magic and the first member's whole header.
inline constexpr size_t DEB_HEAD_SIZE = 8 + 60;

// "!<arch>\n", then a member header whose name is "debian-binary" (padded
// with blanks, or with the GNU "/" after it).
bool is_debian_package(std::string_view first_bytes);

struct DebFields {
    std::string package;
    std::string version;
};

// `dpkg-deb --field {path} Package Version`.
Result<DebFields> read_deb_fields(const std::string& dpkg_deb, const std::string& path);

// The package must be `name` at `version`.
Result<void> check_deb_fields(const DebFields& fields, std::string_view name, std::string_view version);

}  // namespace talven
