// The check of a downloaded update package: its minisign signature against
// the updater's public key, and the version named in the signed trusted
// comment against the version the manifest announced. Done after the
// download and again just before an install.
//
// Pure function; any thread.
#pragma once

#include <string_view>

#include "base/result.h"

namespace talven {

// `public_key` and `signature` are the Base64 of the whole minisign files;
// `announced_version` is the manifest's version as written out again.
Result<void> verify_update_package(std::string_view public_key, std::string_view signature, std::string_view bytes,
                                   std::string_view announced_version);
// The same over the file open at `fd`, read without copying it whole.
Result<void> verify_update_package_fd(std::string_view public_key, std::string_view signature, int fd,
                                      std::string_view announced_version);

}  // namespace talven
