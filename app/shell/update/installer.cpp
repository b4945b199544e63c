/*
 * Turns the bytes of an update package into an installer, a file on disk and a command line. The
 * leading bytes decide the kind; a zip archive is unpacked in memory down to one installer entry,
 * while the other kinds pass through whole. make_update_folder supplies a folder, write_installer
 * puts the installer there, and the path it returns has the form installer_command takes. No state
 * is kept between calls, and failures come back as a Result with a text.
 */
#include "shell/update/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include <fmt/format.h>

#include "platform/port.h"
#include "platform/safe_write.h"
#include "shell/update/deb_package.h"

namespace talven {
namespace {

// substr clamps to the available length, so input shorter than the prefix compares unequal: "M"
// does not match "MZ".
bool starts_with(std::string_view bytes, std::string_view prefix) { return bytes.substr(0, prefix.size()) == prefix; }

// Only the last path component counts, so "v1.2/readme" has no extension and "bin/setup.exe" gives
// "exe". The case is kept, and the view points into `name`.
std::string_view extension_of(std::string_view name) {
    size_t slash = name.find_last_of('/');
    std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    size_t dot = base.find_last_of('.');
    return dot == std::string_view::npos ? std::string_view() : base.substr(dot + 1);
}

// The text is copied before zip_error_fini, which may release it. The error must not be read after
// this call.
std::string zip_text(zip_error_t* error) {
    std::string text = zip_error_strerror(error);
    zip_error_fini(error);
    return fmt::format("invalid Zip archive: {}", text);
}

// zip_discard closes without writing anything back and also releases the source, which the archive
// owns once it has opened.
struct ArchiveClose {
    void operator()(zip_t* z) const { zip_discard(z); }
};
struct EntryClose {
    void operator()(zip_file_t* f) const { zip_fclose(f); }
};

Result<InstallerFile> installer_from_zip(const std::string& bytes, size_t limit) {
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer with the caller: libzip reads straight from `bytes`, which must
    // outlive the archive.
    zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    if (!source) return fail(zip_text(&error));
    std::unique_ptr<zip_t, ArchiveClose> archive(zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error));
    if (!archive) {
        // A failed open does not take over the source, so it is freed here; after a successful
        // open this would be a double free.
        zip_source_free(source);
        return fail(zip_text(&error));
    }
    zip_error_fini(&error);
    const zip_int64_t entries = zip_get_num_entries(archive.get(), 0);
    // The first .exe or .msi entry in archive order decides the outcome. If it is too large or
    // unreadable the whole call fails, and later entries are not tried.
    for (zip_int64_t i = 0; i < entries; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        if (zip_stat_index(archive.get(), static_cast<zip_uint64_t>(i), 0, &stat) != 0 || !stat.name) continue;
        std::string_view ext = extension_of(stat.name);
        if (ext != "exe" && ext != "msi") continue;
        // The stated size is checked before the buffer is allocated, so `limit` bounds the memory
        // used. An entry of exactly `limit` bytes is accepted; an unknown size is refused.
        if (!(stat.valid & ZIP_STAT_SIZE) || stat.size > limit)
            return fail(fmt::format("the installer in the archive is larger than {} bytes", limit));
        std::unique_ptr<zip_file_t, EntryClose> entry(zip_fopen_index(archive.get(), static_cast<zip_uint64_t>(i), 0));
        if (!entry) return fail(zip_text(zip_get_error(archive.get())));
        InstallerFile out;
        out.kind = ext == "exe" ? InstallerKind::Program : InstallerKind::WindowsInstaller;
        out.bytes.resize(static_cast<size_t>(stat.size));
        // At most the stated size is read, whatever the entry unpacks to. A shorter read counts as
        // failure, so a truncated installer is not returned.
        zip_int64_t read = zip_fread(entry.get(), out.bytes.data(), stat.size);
        if (read < 0 || static_cast<zip_uint64_t>(read) != stat.size) {
            zip_error_t* e = zip_file_get_error(entry.get());
            return fail(fmt::format("invalid Zip archive: {}", zip_error_strerror(e)));
        }
        return out;
    }
    return fail("binary for the current target not found in the archive");
}

}  // namespace

Result<PackageKind> detect_package_kind(std::string_view bytes) {
    if (starts_with(bytes, "MZ")) return PackageKind::InstallerProgram;
    if (starts_with(bytes, std::string_view("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8))) return PackageKind::WindowsInstaller;
    // Only the prefix is looked at here. Whether the archive really opens and holds an installer
    // is found out in installer_from_zip.
    for (std::string_view zip : {std::string_view("PK\x03\x04", 4), std::string_view("PK\x05\x06", 4),
                                 std::string_view("PK\x07\x08", 4), std::string_view("PK00PK\x03\x04", 8)})
        if (starts_with(bytes, zip)) return PackageKind::Zip;
    if (is_debian_package(bytes)) return PackageKind::DebianPackage;
    return fail("invalid updater binary format");
}

// Taken by value so that a package which already is the installer can be moved into the result
// without a copy. `limit` applies to the zip case alone.
Result<InstallerFile> installer_from_package(std::string bytes, size_t limit) {
    auto kind = detect_package_kind(bytes);
    if (!kind) return fail(kind.error());
    switch (*kind) {
        case PackageKind::InstallerProgram: return InstallerFile{InstallerKind::Program, std::move(bytes)};
        case PackageKind::WindowsInstaller: return InstallerFile{InstallerKind::WindowsInstaller, std::move(bytes)};
        case PackageKind::Zip: return installer_from_zip(bytes, limit);
        case PackageKind::DebianPackage: return InstallerFile{InstallerKind::DebianPackage, std::move(bytes)};
    }
    // Reached only if the kind is none of the enumerators, as each case above returns.
    return fail("invalid updater binary format");
}

std::string quote_argument(std::string_view arg) {
    // Quotes keep an empty argument from vanishing and a blank from splitting one argument in two:
    // "my file" gets quotes, "--hidden" stays as it is.
    if (arg.empty() || arg.find_first_of(" \t/") != std::string_view::npos) return fmt::format("\"{}\"", arg);
    return std::string(arg);
}

// Adds no quoting of its own, so each argument must already be in its final form: "/S" and
// "/UPDATE" become "/S /UPDATE".
std::string InstallerCommand::parameters() const {
    std::string out;
    for (const auto& a : arguments) {
        if (!out.empty()) out += ' ';
        out += a;
    }
    return out;
}

// Program gets the installer's own switches; any other kind takes the msiexec form below.
// `system_root` is used only for msiexec.
InstallerCommand installer_command(InstallerKind kind, InstallMode mode, const std::string& installer_path,
                                   const std::vector<std::string>& program_args,
                                   const std::vector<std::string>& installer_args, std::string_view system_root) {
    InstallerCommand cmd;
    if (kind == InstallerKind::Program) {
        cmd.file = installer_path;
        // BasicUi adds no mode switch and no /R. Quiet with the program argument "a b" gives /S
        // /UPDATE /R /ARGS "a b".
        if (mode == InstallMode::Passive) cmd.arguments.push_back("/P");
        if (mode == InstallMode::Quiet) cmd.arguments.push_back("/S");
        cmd.arguments.push_back("/UPDATE");
        if (mode != InstallMode::BasicUi) cmd.arguments.push_back("/R");
        cmd.arguments.push_back("/ARGS");
        for (const auto& a : program_args) cmd.arguments.push_back(quote_argument(a));
        // Added without quoting, unlike the program's arguments, so the caller supplies these
        // ready for the command line.
        for (const auto& a : installer_args) cmd.arguments.push_back(a);
        return cmd;
    }
    cmd.file = fmt::format("{}\\System32\\msiexec.exe", system_root);
    cmd.arguments = {"/i", quote_argument(installer_path)};
    cmd.arguments.push_back(mode == InstallMode::Passive ? "/passive" : mode == InstallMode::Quiet ? "/quiet" : "/qb+");
    cmd.arguments.push_back("/promptrestart");
    for (const auto& a : installer_args) cmd.arguments.push_back(a);
    cmd.arguments.push_back("AUTOLAUNCHAPP=True");
    // msiexec receives the program's arguments as one property value, so they are joined first:
    // "--a" and "--b" give LAUNCHAPPARGS="--a --b", and an empty list gives an empty value.
    std::string launch_args;
    for (const auto& a : program_args) {
        if (!launch_args.empty()) launch_args += ' ';
        launch_args += quote_argument(a);
    }
    cmd.arguments.push_back(fmt::format("LAUNCHAPPARGS=\"{}\"", launch_args));
    return cmd;
}

Result<std::filesystem::path> make_update_folder(const std::filesystem::path& base, std::string_view app,
                                                 std::string_view version) {
    // A slash in either part would turn the single folder name into a path through other folders.
    if (version.find('/') != std::string_view::npos || app.find('/') != std::string_view::npos)
        return fail("the update's name cannot be a folder name");
    // mkdtemp needs the six X at the very end and overwrites them in place, hence a modifiable
    // string that afterwards holds the real folder name.
    std::string pattern = (base / fmt::format("{}-{}-updater-XXXXXX", app, version)).string();
    // mkdtemp makes a new folder with mode 0700 and a random suffix, or fails.
    if (!::mkdtemp(pattern.data())) return fail(fmt::format("Couldn't make a temporary folder: {}", std::strerror(errno)));
    return std::filesystem::path(pattern);
}

Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes, bool replace) {
    // O_EXCL makes an existing file an error, while O_TRUNC empties it. O_NOFOLLOW refuses a
    // symbolic link as the last component, and O_CLOEXEC keeps the descriptor out of programs
    // started later.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (replace ? O_TRUNC : O_EXCL);
    int fd = ::open(path.c_str(), flags, 0700);
    if (fd < 0) return fail(fmt::format("Couldn't write the installer: {}", std::strerror(errno)));
    auto written = write_all_fd(fd, bytes);
    // The descriptor is closed whatever the write or the sync did.
    int synced = written.ok() ? ::fsync(fd) : 0;
    // Saved at once because close may overwrite errno. The value has meaning only when fsync
    // failed.
    int sync_err = errno;
    int closed = ::close(fd);
    int close_err = errno;
    // The earliest failure is the one reported: write, then sync, then close. Close counts too,
    // since some file systems report a lost write only there. The file is left in place on
    // failure.
    if (!written.ok()) return fail(fmt::format("Couldn't write the installer: {}", written.error()));
    if (synced != 0) return fail(fmt::format("Couldn't write the installer: {}", os_error_text(sync_err)));
    if (closed != 0) return fail(fmt::format("Couldn't write the installer: {}", os_error_text(close_err)));
    return {};
}

Result<std::filesystem::path> write_installer(const std::filesystem::path& folder, std::string_view app,
                                              std::string_view version, const InstallerFile& installer) {
    if (version.find('/') != std::string_view::npos || app.find('/') != std::string_view::npos)
        return fail("the update's name cannot be a file name");
    // Any kind other than the two Windows ones is named as a .deb.
    const char* ext = installer.kind == InstallerKind::Program            ? "exe"
                      : installer.kind == InstallerKind::WindowsInstaller ? "msi"
                                                                          : "deb";
    std::filesystem::path path = folder / fmt::format("{}-{}-installer.{}", app, version, ext);
    // `replace` is false, so a second call with the same folder, app and version fails instead of
    // overwriting the first installer.
    if (auto written = write_private_file(path, installer.bytes, false); !written) return fail(written.error());
    return path;
}

}  // namespace talven
