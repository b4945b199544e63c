#include "platform/safe_write.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/port.h"

namespace talven {

namespace {

Result<void> os_fail(int err) { return fail(os_error_text(err)); }

}  // namespace

Result<void> write_all_fd(int fd, std::string_view bytes) {
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return os_fail(errno);
        }
        if (n == 0) return fail("failed to write whole buffer");
        p += n;
        left -= static_cast<size_t>(n);
    }
    return {};
}

namespace {

Result<void> fsync_folder(const std::filesystem::path& folder) {
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return os_fail(errno);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    // Some file systems cannot sync a folder at all; the rename is then as
    // durable as they make it.
    if (rc != 0 && err != EINVAL && err != ENOTSUP) return os_fail(err);
    return {};
}

}  // namespace

Result<void> safe_write(const std::filesystem::path& target, std::string_view bytes) {
    const std::string tmp = target.string() + ".tmp";

    // Owner-only: talven_config.json holds the club's device PIN.
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return os_fail(errno);
    ::fchmod(fd, 0600);  // a .tmp left by an older run keeps its mode otherwise

    // A failed write takes its temporary file with it: on a full disk a cut
    // copy would only hold the space the next try needs, and none is ever
    // read back.
    auto give_up = [&](Result<void> failed, bool open) {
        if (open) ::close(fd);
        ::unlink(tmp.c_str());
        return failed;
    };
    if (auto written = write_all_fd(fd, bytes); !written) return give_up(std::move(written), true);
    if (::fsync(fd) != 0) return give_up(os_fail(errno), true);
    if (::close(fd) != 0 && errno != EINTR) return give_up(os_fail(errno), false);

    if (::rename(tmp.c_str(), target.c_str()) != 0) return give_up(os_fail(errno), false);

    return fsync_folder(target.parent_path());
}

}  // namespace talven
