// The installer side of an update: telling the package's kind from its
// first bytes (taking the installer out of a zip archive), the installer's
// command line for each install mode, a fresh private folder for the
// installer file, and the launch behind an interface. This build's own
// kind is the Debian package, installed through pkexec and the package's
// update helper (pkexec_launcher.h); the Windows kinds are told apart as
// everywhere and answer that they cannot be installed here.
//
// Pure functions apart from the folder and the file; any thread.
#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace talven {

enum class PackageKind { InstallerProgram, WindowsInstaller, Zip, DebianPackage };
enum class InstallerKind { Program, WindowsInstaller, DebianPackage };  // .exe, .msi, .deb
enum class InstallMode { BasicUi, Quiet, Passive };

// "MZ"; D0 CF 11 E0 A1 B1 1A E1; "PK\3\4", "PK\5\6", "PK\7\8" or
// "PK00PK\3\4"; "!<arch>\n" with the member "debian-binary" first (at least
// the whole member header). Anything else fails with "invalid updater
// binary format".
Result<PackageKind> detect_package_kind(std::string_view bytes);

struct InstallerFile {
    InstallerKind kind = InstallerKind::Program;
    std::string bytes;
};

// The installer of a package: an installer program or a Windows Installer
// package as it is; from a zip archive its entry whose extension is "exe"
// or "msi", at most `limit` bytes once unpacked.
Result<InstallerFile> installer_from_package(std::string bytes, size_t limit);

// An argument as the installer's command line carries it: in double quotes
// when it is empty or holds a blank, a TAB or a slash.
std::string quote_argument(std::string_view arg);

struct InstallerCommand {
    std::string file;                    // the installer, or msiexec for a .msi; pkexec for a .deb
    std::vector<std::string> arguments;  // each already quoted where needed (a .deb's: argv entries)
    std::string parameters() const;      // joined with blanks
    // A .deb: once installed, the process becomes this program with these
    // arguments (the role of the installer's "/R /ARGS").
    std::string relaunch_program;
    std::vector<std::string> relaunch_args;
    // A .deb's download: removed once installed, before the relaunch, which
    // leaves no destructor to do it.
    std::filesystem::path download_folder;
};

// `program_args` are the program's own command-line arguments after its
// path; `installer_args` those of the updater settings (none are set).
InstallerCommand installer_command(InstallerKind kind, InstallMode mode, const std::string& installer_path,
                                   const std::vector<std::string>& program_args,
                                   const std::vector<std::string>& installer_args, std::string_view system_root);

// A new folder "{app}-{version}-updater-{random}" in `base`: made fresh
// (never one that already exists) and private to this user (mode 0700).
Result<std::filesystem::path> make_update_folder(const std::filesystem::path& base, std::string_view app,
                                                 std::string_view version);

// Writes `bytes` as a file of this user's only, synced to disk; never
// through a link, and over an existing file only when `replace`.
Result<void> write_private_file(const std::filesystem::path& path, std::string_view bytes, bool replace);

// Writes "{app}-{version}-installer.exe" (or ".msi") into `folder` as a new
// file of this user's only, synced to disk; answers its path.
Result<std::filesystem::path> write_installer(const std::filesystem::path& folder, std::string_view app,
                                              std::string_view version, const InstallerFile& installer);

// Starts installers. The system's launcher ends the process once one has
// started, so `launch` returns only with a failure there.
class InstallerLauncher {
public:
    virtual ~InstallerLauncher() = default;
    // Checked before anything is stopped.
    virtual Result<void> can_launch(InstallerKind kind) const = 0;
    virtual Result<void> launch(const InstallerCommand& command) = 0;
};

inline constexpr const char* INSTALL_NOT_SUPPORTED = "installing updates is not supported on this system";

// This system's launcher: Debian packages through pkexec
// (pkexec_launcher.h); the Windows kinds are refused.
std::unique_ptr<InstallerLauncher> system_installer_launcher();

}  // namespace talven
