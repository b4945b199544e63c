#include "shell/update/root_install.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sodium.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>
#include <vector>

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
// else can write into. It is 0755 whatever umask pkexec passed on (apt's
// download user reads the package through it), also when an earlier run
// made it under a umask that shut it.
Result<void> check_work_root(const std::filesystem::path& root) {
    if (::mkdir(root.c_str(), 0755) != 0 && errno != EEXIST)
        return fail(fmt::format("Couldn't make {}: {}", root.string(), os_error_text(errno)));
    struct stat st {};
    if (::lstat(root.c_str(), &st) != 0) return fail(fmt::format("Couldn't use {}: {}", root.string(), os_error_text(errno)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 022) != 0)
        return fail(fmt::format("{} is not a folder that only {} can write", root.string(),
                                ::geteuid() == 0 ? "root" : "this user"));
    if ((st.st_mode & 07777) != 0755 && ::chmod(root.c_str(), 0755) != 0)
        return fail(fmt::format("Couldn't use {}: {}", root.string(), os_error_text(errno)));
    return {};
}

// The helper answers in one line: a newline or other control character in
// a version or path it names is shown as an escape, never as itself.
std::string one_line(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (b < 0x20 || b == 0x7f) {
            out += fmt::format("\\x{:02x}", b);
        } else {
            out += c;
        }
    }
    return out;
}

// The user pkexec ran the helper for, as it names them in PKEXEC_UID.
struct Caller {
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
};

Result<Caller> find_caller() {
    const char* text = std::getenv("PKEXEC_UID");
    if (!text || !*text) return fail("the update helper must be run through pkexec, which names the user who asked");
    std::string_view digits(text);
    unsigned long uid = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), uid);
    if (ec != std::errc() || end != digits.data() + digits.size() || uid != static_cast<uid_t>(uid))
        return fail(fmt::format("\"{}\" is not a user id", digits));
    Caller caller;
    caller.uid = static_cast<uid_t>(uid);
    std::vector<char> buf(16 * 1024);
    struct passwd pw {};
    struct passwd* found = nullptr;
    if (::getpwuid_r(caller.uid, &pw, buf.data(), buf.size(), &found) != 0 || !found)
        return fail(fmt::format("user {} is not known on this system", caller.uid));
    caller.gid = pw.pw_gid;
    int count = 64;
    caller.groups.resize(static_cast<size_t>(count));
    while (::getgrouplist(pw.pw_name, pw.pw_gid, caller.groups.data(), &count) < 0) caller.groups.resize(static_cast<size_t>(count));
    caller.groups.resize(static_cast<size_t>(count));
    return caller;
}

// While it lives, files are opened with the caller's rights only: its
// file-system user and group and its groups. Root's own are back after.
class CallerRights {
public:
    static Result<void> take(const Caller& caller, CallerRights& rights) {
        if (::geteuid() != 0) {
            // Unprivileged (test builds): the caller can only be ourselves.
            if (caller.uid != ::geteuid()) return fail(fmt::format("the update helper cannot act for user {}", caller.uid));
            return {};
        }
        int n = ::getgroups(0, nullptr);
        if (n < 0) return fail(fmt::format("Couldn't read the helper's groups: {}", os_error_text(errno)));
        rights.saved_groups_.resize(static_cast<size_t>(n));
        if (::getgroups(n, rights.saved_groups_.data()) < 0)
            return fail(fmt::format("Couldn't read the helper's groups: {}", os_error_text(errno)));
        rights.switched_ = true;
        if (::setgroups(caller.groups.size(), caller.groups.data()) != 0)
            return fail(fmt::format("Couldn't take the caller's groups: {}", os_error_text(errno)));
        ::setfsgid(caller.gid);
        ::setfsuid(caller.uid);
        // Both calls answer the previous value; -1 changes nothing and tells the current one.
        if (static_cast<gid_t>(::setfsgid(static_cast<gid_t>(-1))) != caller.gid ||
            static_cast<uid_t>(::setfsuid(static_cast<uid_t>(-1))) != caller.uid)
            return fail("Couldn't take the caller's identity");
        return {};
    }
    CallerRights() = default;
    CallerRights(const CallerRights&) = delete;
    CallerRights& operator=(const CallerRights&) = delete;
    ~CallerRights() {
        if (!switched_) return;
        ::setfsuid(::geteuid());
        ::setfsgid(::getegid());
        // Without root's rights back nothing later can succeed; never go on half-switched.
        if (::setgroups(saved_groups_.size(), saved_groups_.data()) != 0) std::abort();
    }

private:
    bool switched_ = false;
    std::vector<gid_t> saved_groups_;
};

// Opens a regular file of the caller's for reading, with the caller's
// rights, through no link in any part of the path (a link to a folder or
// /proc/PID/root would lead anywhere), and without opening anything that
// is not a plain file.
Result<int> open_source(const std::string& path, const Caller& caller, uint64_t limit, uint64_t& size) {
    CallerRights rights;
    if (auto taken = CallerRights::take(caller, rights); !taken) return fail(taken.error());
    std::vector<std::string> parts;
    for (size_t at = 1; at <= path.size();) {
        size_t slash = std::min(path.find('/', at), path.size());
        std::string part = path.substr(at, slash - at);
        if (part == "." || part == "..") return fail(fmt::format("{} is not a plain path", path));
        if (!part.empty()) parts.push_back(std::move(part));
        at = slash + 1;
    }
    if (parts.empty()) return fail(fmt::format("{} is not a file", path));
    Fd dir{::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)};
    if (dir.fd < 0) return fail(fmt::format("Couldn't read {}: {}", path, os_error_text(errno)));
    auto refused = [&](const std::string& part, int err) -> Result<int> {
        struct stat st {};
        if (::fstatat(dir.fd, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            return fail(fmt::format("{} is reached through a link", path));
        return fail(fmt::format("Couldn't read {}: {}", path, os_error_text(err)));
    };
    for (size_t i = 0; i + 1 < parts.size(); ++i) {
        int next = ::openat(dir.fd, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (next < 0) return refused(parts[i], errno);
        ::close(dir.fd);
        dir.fd = next;
    }
    const std::string& name = parts.back();
    struct stat st {};
    if (::fstatat(dir.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return refused(name, errno);
    auto check = [&](const struct stat& s) -> Result<void> {
        if (S_ISLNK(s.st_mode)) return fail(fmt::format("{} is reached through a link", path));
        if (!S_ISREG(s.st_mode)) return fail(fmt::format("{} is not a file", path));
        if (s.st_uid != caller.uid) return fail(fmt::format("{} is not a file of the user who asked", path));
        if (static_cast<uint64_t>(s.st_size) > limit) return fail(fmt::format("{} is larger than {} bytes", path, limit));
        return {};
    };
    // Looked at before it is opened, so that no device or pipe is ever opened.
    if (auto ok = check(st); !ok) return fail(ok.error());
    Fd file{::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
    if (file.fd < 0) return refused(name, errno);
    // And again once open, in case it was swapped meanwhile.
    if (::fstat(file.fd, &st) != 0) return fail(fmt::format("Couldn't read {}: {}", path, os_error_text(errno)));
    if (auto ok = check(st); !ok) return fail(ok.error());
    size = static_cast<uint64_t>(st.st_size);
    int fd = file.fd;
    file.fd = -1;
    return fd;
}

// The version of the package that is installed now, as dpkg records it.
Result<std::string> installed_version(const RootInstallSetup& setup) {
    ChildCommand query;
    query.program = setup.dpkg_query;
    query.args = {"--show", "--showformat=${Version}", setup.package_name};
    query.env = system_tool_env();
    query.out = ChildStream::Capture;
    auto ran = run_child(query);
    if (!ran) return fail(ran.error());
    std::string version = last_line(ran->out);
    if (!ran->succeeded() || version.empty())
        return fail(fmt::format("{} is not installed, so it cannot be updated", setup.package_name));
    return version;
}

// Whether `version` comes after `installed` in dpkg's order of versions
// (where 0.10 follows 0.9 and 1.0~rc1 comes before 1.0).
Result<bool> is_newer(const std::string& version, const std::string& installed) {
    ChildCommand compare;
    compare.program = "/usr/bin/dpkg";
    compare.args = {"--compare-versions", version, "gt", installed};
    compare.env = system_tool_env();
    compare.err = ChildStream::Capture;
    auto ran = run_child(compare);
    if (!ran) return fail(ran.error());
    if (ran->exit_code == 0 || ran->exit_code == 1) return ran->exit_code == 0;
    std::string why = last_line(ran->err);
    return fail(fmt::format("Couldn't compare the versions: {}",
                            why.empty() ? fmt::format("dpkg ended with code {}", ran->exit_code) : why));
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

Result<std::string> read_signature(const std::string& path, const Caller& caller) {
    uint64_t size = 0;
    auto fd = open_source(path, caller, SIGNATURE_LIMIT, size);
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
    auto caller = find_caller();
    if (!caller) return fail(caller.error());
    auto installed = installed_version(setup);
    if (!installed) return fail(installed.error());
    auto newer = is_newer(version, *installed);
    if (!newer) return fail(newer.error());
    if (!*newer) return fail(fmt::format("version {} is not newer than the installed version {}", version, *installed));

    // Both files are opened as the caller before anything of root's is made.
    uint64_t size = 0;
    auto source = open_source(package, *caller, setup.size_limit, size);
    if (!source) return fail(source.error());
    Fd from{*source};
    auto signature = read_signature(package + ".minisig", *caller);
    if (!signature) return fail(signature.error());

    // Only root's copy is looked at from here on; nobody else may read it
    // before it has passed.
    if (auto root = check_work_root(setup.work_root); !root) return root;
    WorkFolder work;
    std::string pattern = (setup.work_root / "update-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return fail(fmt::format("Couldn't make a work folder: {}", os_error_text(errno)));
    work.path = pattern;
    if (::chmod(work.path.c_str(), 0700) != 0) return fail(fmt::format("Couldn't use the work folder: {}", os_error_text(errno)));
    const std::filesystem::path copy = work.path / fmt::format("{}_{}.deb", setup.package_name, version);
    Fd to{::open(copy.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600)};
    if (to.fd < 0 || ::fchmod(to.fd, 0600) != 0) return fail(fmt::format("Couldn't copy the package: {}", os_error_text(errno)));
    if (auto copied = copy_bounded(from.fd, to.fd, setup.size_limit, package); !copied) return copied;
    if (::fsync(to.fd) != 0) return fail(fmt::format("Couldn't copy the package: {}", os_error_text(errno)));

    if (auto verified = verify_update_package_fd(setup.public_key, *signature, to.fd, version); !verified)
        return fail(verified.error());
    auto fields = read_deb_fields(setup.dpkg_deb, copy.string());
    if (!fields) return fail(fields.error());
    if (auto ours = check_deb_fields(*fields, setup.package_name, version); !ours) return ours;
    // apt's download user reads the package that passed; only root writes.
    if (::fchmod(to.fd, 0644) != 0 || ::chmod(work.path.c_str(), 0755) != 0)
        return fail(fmt::format("Couldn't use the work folder: {}", os_error_text(errno)));

    ChildCommand apt;
    apt.program = setup.apt_get;
    apt.args = {"install", "--yes", "-q", copy.string()};
    apt.env = system_tool_env();
    apt.env->push_back("DEBIAN_FRONTEND=noninteractive");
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
        std::fprintf(stderr, "usage: %s PACKAGE VERSION\n", argc > 0 ? one_line(argv[0]).c_str() : "talven-app-install-update");
        return 2;
    }
    try {
        auto installed = install(setup, argv[1], argv[2]);
        if (!installed) {
            std::fprintf(stderr, "%s\n", one_line(installed.error()).c_str());
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "the update helper failed: %s\n", one_line(e.what()).c_str());
        return 1;
    }
}

}  // namespace talven
