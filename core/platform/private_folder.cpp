/*
 * Makes, checks and identifies folders that group and others have no access to.
 * make_private_folder repairs the mode of an existing folder, while check_private_folder changes
 * nothing and just accepts or refuses; trusted_runtime_folder relies on the latter.
 */
#include "platform/private_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/port.h"

namespace talven {

// True means an existing folder was open to others and has been closed; false means nothing needed
// tightening.
Result<bool> make_private_folder(const std::filesystem::path& folder) {
    std::error_code ec;
    if (folder.has_parent_path()) std::filesystem::create_directories(folder.parent_path(), ec);
    if (ec) return fail(os_error_text(ec.value()));
    if (::mkdir(folder.c_str(), 0700) == 0) return false;
    if (errno != EEXIST) return fail(os_error_text(errno));

    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) return fail(os_error_text(errno));
    if (!S_ISDIR(st.st_mode)) return fail(os_error_text(ENOTDIR));
    // 077 masks the group and other bits: 0755 leaves 055 and goes on to chmod, 0700 leaves 0.
    if ((st.st_mode & 077) == 0) return false;
    if (::chmod(folder.c_str(), 0700) != 0) return fail(os_error_text(errno));
    return true;
}

Result<void> check_private_folder(const std::filesystem::path& folder) {
    struct stat st {};
    // lstat does not follow a final symbolic link, so a link fails the directory test even when it
    // leads to a private folder.
    if (::lstat(folder.c_str(), &st) != 0) return fail(fmt::format("{}: {}", folder.string(), os_error_text(errno)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
        return fail(fmt::format("{} is not a private folder of this user", folder.string()));
    }
    return {};
}

std::optional<FolderIdentity> folder_identity(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return FolderIdentity{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

std::optional<std::filesystem::path> trusted_runtime_folder(const char* value) {
    if (!value || value[0] != '/') return std::nullopt;
    std::filesystem::path folder(value);
    if (!check_private_folder(folder)) return std::nullopt;
    return folder;
}

}  // namespace talven
