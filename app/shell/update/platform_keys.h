// The keys under which a release manifest's "platforms" lists this build's
// package, most specific first: "{os}-{arch}-{kind}", then "{os}-{arch}".
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace talven {

// The installer kind this build is packaged as (a Debian package).
inline constexpr std::string_view UPDATE_PACKAGE_KIND = "deb";

// "x86_64", "aarch64", ... : the processor this program was built for.
std::string_view build_arch();

std::vector<std::string> platform_keys(std::string_view os, std::string_view arch, std::string_view kind);
// This build's keys: linux, build_arch(), UPDATE_PACKAGE_KIND.
std::vector<std::string> build_platform_keys();

}  // namespace talven
