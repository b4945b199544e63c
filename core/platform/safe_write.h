// Replacing a file so that a crash, a kill or a full disk leaves either the
// old content or the new one, never a mix: write "{}.tmp", fsync it, rename
// it over the target, then fsync the folder so the rename itself is durable.
//
// Threads: no shared state; callers serialise writes to the same target.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talven {

// On failure returns the first failing step's system error as
// "{} (os error {})". The temporary file this write made is removed again,
// and the target keeps its previous content or stays absent.
Result<void> safe_write(const std::filesystem::path& target, std::string_view bytes);

// Writes every byte to `fd`; an interrupted write is repeated, one that takes
// nothing is an error. Errors read "{} (os error {})".
Result<void> write_all_fd(int fd, std::string_view bytes);

}  // namespace talven
