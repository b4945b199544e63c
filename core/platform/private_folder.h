// A folder for this user alone: the program's data folder holds the club's
// device PIN, the account's name and the upload host, so no other local user
// may list or read it.
//
// Threads: no shared state.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "base/result.h"

namespace talven {

// Makes `folder` (its missing parents as the system's defaults make them)
// with mode 0700, or, when it exists with any group or other bit set, sets
// it to 0700. Returns whether an existing folder had to be tightened. The
// error is the system's text, "{} (os error {})".
Result<bool> make_private_folder(const std::filesystem::path& folder);

// Whether `folder` is, itself and not through a link, a folder of this user's
// that no other user can enter or change (no group or other bits). The
// error names the folder and what is wrong.
Result<void> check_private_folder(const std::filesystem::path& folder);

// Which folder a path names: a folder removed and made again, or another
// moved into its place, has another identity at the same path.
struct FolderIdentity {
    uint64_t device = 0;
    uint64_t inode = 0;
    friend bool operator==(const FolderIdentity&, const FolderIdentity&) = default;
};

// The identity of the folder `path` names now; nothing when it names none.
std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path);

// $XDG_RUNTIME_DIR (`value`) when it is an absolute path to a private folder
// of this user's; nothing when it is unset or another user could have made
// it or could reach into it.
std::optional<std::filesystem::path> trusted_runtime_folder(const char* value);

}  // namespace talven
