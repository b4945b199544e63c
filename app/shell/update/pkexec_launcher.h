// Installing a Debian package update on this system. The program cannot
// install a package itself: it asks pkexec (polkit) to run the package's
// own update helper as root, with the package's path and version as
// separate arguments, and waits for it (pkexec judges the request by its
// parent and refuses one that has died). The helper checks the package
// again as root and installs it (update_helper/main.cpp). Once it has, the
// process replaces itself with the newly installed program.
//
// Installing is possible only where pkexec exists, the helper is in place
// and the running program is the one the package installed; a build run
// from its build folder, or one installed under a home prefix, is told
// INSTALL_NOT_SUPPORTED before anything stops.
//
// Threads: launch blocks for as long as pkexec runs (a job of the blocking
// pool, or the exit on the main thread).
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/child_process.h"
#include "shell/update/installer.h"

namespace talven {

struct DebInstallPaths {
    // By its path, never looked up on the caller's PATH: whatever it names
    // is handed the package and the password prompt. Tests point it at
    // their own stand-in.
    std::filesystem::path pkexec = "/usr/bin/pkexec";
    std::filesystem::path running_program;    // this process's program, read at start
    std::filesystem::path installed_program;  // where the package puts the program
    std::filesystem::path helper;             // the package's update helper
    std::string dpkg_deb = "/usr/bin/dpkg-deb";
    std::string package_name;  // the program's package
};

// This system's paths: pkexec, /proc/self/exe and the package's places.
DebInstallPaths system_deb_install_paths();

// pkexec's path when a Debian package can be installed here, else
// INSTALL_NOT_SUPPORTED.
Result<std::string> deb_install_possible(const DebInstallPaths& paths);

// pkexec {helper} {package} {version}; afterwards the installed program
// with the program's own arguments.
InstallerCommand deb_install_command(const std::string& pkexec, const DebInstallPaths& paths,
                                     const std::string& package_path, const std::string& version,
                                     const std::vector<std::string>& program_args);

// pkexec's ending as the install's answer: success, or the failure's text.
Result<void> pkexec_outcome(const ChildOutcome& ended);

// Becomes `program` with `args` (execv); returns only with its failure.
using Relaunch = std::function<Result<void>(const std::string& program, const std::vector<std::string>& args)>;
Result<void> exec_program(const std::string& program, const std::vector<std::string>& args);

// Runs a .deb's command and waits; on success relaunches. Other kinds are
// refused.
std::unique_ptr<InstallerLauncher> pkexec_launcher(Relaunch relaunch = exec_program);

}  // namespace talven
