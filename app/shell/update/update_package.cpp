/*
 * Keeps one downloaded package in a folder of its own and clears out folders that earlier runs
 * left. create() makes the folder, locks it and opens the file; append() fills it, done() closes
 * it, and the reading methods open it afresh by its path. The shared lock taken in create() and
 * the exclusive one tried in remove_stale_update_folders() work against each other, which is how a
 * clean-up tells a folder in use from an abandoned one.
 */
#include "shell/update/update_package.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "platform/port.h"
#include "platform/safe_write.h"
#include "shell/update/installer.h"

namespace talven {
namespace {

std::string read_error(int err) { return fmt::format("Couldn't read the update package: {}", os_error_text(err)); }

}  // namespace

Result<std::shared_ptr<UpdatePackage>> UpdatePackage::create(const std::filesystem::path& base, std::string_view app,
                                                              std::string_view version) {
    std::shared_ptr<UpdatePackage> package(new UpdatePackage());
    // Another copy's clean-up may take a new folder before it is held: it
    // then holds it itself or has removed it, and a fresh one is made.
    for (int attempt = 0;; ++attempt) {
        auto folder = make_update_folder(base, app, version);
        if (!folder) return fail(folder.error());
        const int fd = ::open(folder->c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        struct stat st {};
        int err = errno;
        if (fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0) {
            // The lock can succeed on a folder that a clean-up has already deleted, because the
            // descriptor outlives the name. A link count of 0 shows that, and the loop then makes
            // a new folder.
            if (::fstat(fd, &st) == 0 && st.st_nlink > 0) {
                package->hold_fd_ = fd;
                package->folder_ = std::move(*folder);
                break;
            }
            err = ENOENT;
        } else if (fd >= 0) {
            err = errno;
        }
        if (fd >= 0) ::close(fd);
        // Attempts 0, 1 and 2 are made; the third failure is reported.
        if (attempt == 2) return fail(fmt::format("Couldn't store the update package: {}", os_error_text(err)));
    }
    package->path_ = package->folder_ / fmt::format("{}-{}-package", app, version);
    package->fd_ = ::open(package->path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    // folder_ is set by now, so dropping the package on this return also removes the folder.
    if (package->fd_ < 0) return fail(fmt::format("Couldn't store the update package: {}", os_error_text(errno)));
    return package;
}

UpdatePackage::~UpdatePackage() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ec;
    // The folder goes while the shared lock is still held, so a clean-up can't take it halfway
    // through; the lock is let go last.
    if (!folder_.empty()) std::filesystem::remove_all(folder_, ec);
    if (hold_fd_ >= 0) ::close(hold_fd_);
}

Result<void> UpdatePackage::append(std::string_view bytes) {
    if (fd_ < 0) return fail("the update package is already complete");
    auto written = write_all_fd(fd_, bytes);
    if (!written) return fail(fmt::format("Couldn't store the update package: {}", written.error()));
    // Counts a piece only after it was written in full; read_all() relies on this number.
    size_ += bytes.size();
    return {};
}

Result<void> UpdatePackage::done() {
    if (fd_ < 0) return {};
    int rc = ::close(fd_);
    int err = errno;
    // Cleared even when close() failed, so neither the destructor nor a second done() closes the
    // same number again, by which time it could belong to another file.
    fd_ = -1;
    if (rc != 0) return fail(fmt::format("Couldn't store the update package: {}", os_error_text(err)));
    return {};
}

Result<int> UpdatePackage::open_for_reading() const {
    int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return fail(read_error(errno));
    return fd;
}

Result<std::string> UpdatePackage::first_bytes(size_t n) const {
    auto fd = open_for_reading();
    if (!fd) return fail(fd.error());
    std::string out(n, '\0');
    size_t have = 0;
    // read() may return fewer bytes than asked for, so the loop goes on until n bytes or the end
    // of the file. A shorter file gives a shorter string, not an error.
    while (have < n) {
        ssize_t got = ::read(*fd, out.data() + have, n - have);
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) {
            int err = errno;
            ::close(*fd);
            return fail(read_error(err));
        }
        if (got == 0) break;
        have += static_cast<size_t>(got);
    }
    ::close(*fd);
    out.resize(have);
    return out;
}

Result<std::string> UpdatePackage::read_all(size_t limit) const {
    // The limit is checked first, since first_bytes() allocates the full size before it reads.
    if (size_ > limit) return fail(fmt::format("the update package is larger than the limit of {} bytes", limit));
    return first_bytes(static_cast<size_t>(size_));
}

void remove_stale_update_folders(const std::filesystem::path& base, std::string_view app) {
    std::error_code ec;
    const std::string prefix = fmt::format("{}-", app);
    for (std::filesystem::directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        // The search starts after the prefix: for the app "app", "app-1.2.3-updater-x" matches,
        // but "app-updater-x" doesn't, as its "-updater-" begins inside the prefix.
        if (name.rfind(prefix, 0) != 0 || name.find("-updater-", prefix.size()) == std::string::npos) continue;
        struct stat st {};
        // lstat() looks at a link itself, so a link to a folder fails the directory test and is
        // skipped.
        if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
        // A running copy's pending download is held; only a free one goes,
        // under an exclusive lock so no copy takes it meanwhile.
        const int fd = ::open(it->path().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0) continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            std::error_code gone;
            std::filesystem::remove_all(it->path(), gone);
        }
        ::close(fd);
    }
}

}  // namespace talven
