#include "shell/update/root_install.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "base/result.h"
#include "platform/child_process.h"
#include "platform/port.h"
#include "platform/safe_write.h"
#include "shell/update/deb_package.h"
#include "shell/update/package_signature.h"

namespace talven {
namespace {

constexpr size_t SIGNATURE_LIMIT = 8 * 1024;

struct Fd {
    int fd = -1;
    ~Fd() {
        if (fd >= 0) ::close(fd);
    }
};

// The work folder of one run, removed whatever happens.
struct WorkFolder {
    std::filesystem::path path;
    ~WorkFolder() {
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove_all(path, ec);
    }
};

bool valid_version(std::string_view v) {
    if (v.empty() || v.size() > 64 || !(v.front() >= '0' && v.front() <= '9')) return false;
    for (char c : v) {
        bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
                  c == '~' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// The root folder must be a real folder of the running user's that nobody
// else can write into.
Result<void> check_work_root(const std::filesystem::path& root) {
    if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(fmt::format("Couldn't make {}: {}", root.string(), os_error_text(errno)));
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) return fail(fmt::format("Couldn't use {}: {}", root.string(), os_error_text(errno)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
        return fail(fmt::format("{} is not a folder that only {} can write", root.string(),
                                ::geteuid() == 0 ? "root" : "this user"));
    return {};
}

// Opens a regular file of the user's for reading, never through a link.
Result<int> open_source(const std::string& path, uint64_t limit, uint64_t& size) {
    int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return fail(fmt::format("Couldn't read {}: {}", path, os_error_text(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return fail(fmt::format("{} is not a file", path));
    }
    if (static_cast<uint64_t>(st.st_size) > limit) {
        ::close(fd);
        return fail(fmt::format("{} is larger than {} bytes", path, limit));
    }
    size = static_cast<uint64_t>(st.st_size);
    return fd;
}

// Copies at most `limit` bytes of `from` into a new file; a source that
// grew past the limit meanwhile is refused.
Result<void> copy_bounded(int from, int to, uint64_t limit, const std::string& name) {
    std::string buf(256 * 1024, '\0');
    uint64_t copied = 0;
    while (true) {
        ssize_t got = ::read(from, buf.data(), buf.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) return fail(fmt::format("Couldn't read {}: {}", name, os_error_text(errno)));
        if (got == 0) return {};
        copied += static_cast<uint64_t>(got);
        if (copied > limit) return fail(fmt::format("{} is larger than {} bytes", name, limit));
        if (auto w = write_all_fd(to, std::string_view(buf.data(), static_cast<size_t>(got))); !w)
            return fail(fmt::format("Couldn't copy {}: {}", name, w.error()));
    }
}

Result<std::string> read_signature(const std::string& path) {
    uint64_t size = 0;
    auto fd = open_source(path, SIGNATURE_LIMIT, size);
    if (!fd) return fail(fd.error());
    Fd hold{*fd};
    std::string text(static_cast<size_t>(size), '\0');
    size_t have = 0;
    while (have < text.size()) {
        ssize_t got = ::read(hold.fd, text.data() + have, text.size() - have);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return fail(fmt::format("Couldn't read {}", path));
        have += static_cast<size_t>(got);
    }
    if (sodium_init() < 0) return fail("the signature check could not be set up");
    std::string encoded(sodium_base64_ENCODED_LEN(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(encoded.data(), encoded.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    encoded.resize(encoded.size() - 1);  // the terminating NUL
    return encoded;
}

Result<void> install(const RootInstallSetup& setup, const std::string& package, const std::string& version) {
    if (setup.require_root && ::geteuid() != 0) return fail("the update helper must be run as root, through pkexec");
    if (!valid_version(version)) return fail(fmt::format("\"{}\" is not a version", version));
    if (package.empty() || package.front() != '/') return fail("the package must be given by its absolute path");
    if (auto root = check_work_root(setup.work_root); !root) return root;

    // Only root's copy is looked at from here on.
    WorkFolder work;
    std::string pattern = (setup.work_root / "update-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return fail(fmt::format("Couldn't make a work folder: {}", os_error_text(errno)));
    work.path = pattern;
    // apt's download user reads the package from here; only root writes.
    if (::chmod(work.path.c_str(), 0755) != 0) return fail(fmt::format("Couldn't use the work folder: {}", os_error_text(errno)));

    auto signature = read_signature(package + ".minisig");
    if (!signature) return fail(signature.error());
    uint64_t size = 0;
    auto source = open_source(package, setup.size_limit, size);
    if (!source) return fail(source.error());
    Fd from{*source};
    const std::filesystem::path copy = work.path / fmt::format("{}_{}.deb", setup.package_name, version);
    Fd to{::open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (to.fd < 0) return fail(fmt::format("Couldn't copy the package: {}", os_error_text(errno)));
    if (auto copied = copy_bounded(from.fd, to.fd, setup.size_limit, package); !copied) return copied;
    if (::fsync(to.fd) != 0) return fail(fmt::format("Couldn't copy the package: {}", os_error_text(errno)));

    if (auto verified = verify_update_package_fd(setup.public_key, *signature, to.fd, version); !verified)
        return fail(verified.error());
    auto fields = read_deb_fields(setup.dpkg_deb, copy.string());
    if (!fields) return fail(fields.error());
    if (auto ours = check_deb_fields(*fields, setup.package_name, version); !ours) return ours;

    ChildCommand apt;
    apt.program = setup.apt_get;
    apt.args = {"install", "--yes", "-q", copy.string()};
    apt.env = std::vector<std::string>{"DEBIAN_FRONTEND=noninteractive", "PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
    apt.out = ChildStream::Drop;
    apt.err = ChildStream::Capture;
    auto ran = run_child(apt);
    if (!ran) return fail(ran.error());
    if (!ran->succeeded()) {
        std::string why = last_line(ran->err);
        return fail(fmt::format("apt-get could not install the package: {}",
                                why.empty() ? fmt::format("it ended with code {}", ran->exit_code) : why));
    }
    return {};
}

}  // namespace

int run_root_install(const RootInstallSetup& setup, int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s PACKAGE VERSION\n", argc > 0 ? argv[0] : "talven-app-install-update");
        return 2;
    }
    try {
        auto installed = install(setup, argv[1], argv[2]);
        if (!installed) {
            std::fprintf(stderr, "%s\n", installed.error().c_str());
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the update helper failed: %s\n", e.what());
        return 1;
    }
}

}  // namespace talven
