/*
 * Checks whether a Debian package can be installed here, builds the pkexec command, runs it and
 * restarts the program. The pkexec path that deb_install_possible returns is meant for
 * deb_install_command, whose result goes to launch. There pkexec_outcome judges the child's
 * ending, and only a success leads on to clearing the download and calling the relaunch function.
 * With the default exec_program a successful launch never returns, so nothing may be left to do
 * after it.
 */
#include "shell/update/pkexec_launcher.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>
#include <talven/built_in.h>

#include "platform/port.h"

namespace talven {
namespace {

// Asks whether both paths lead to the same file, not whether they are spelled alike, so links on
// the way don't matter. An empty path or a lookup error counts as no.
bool same_file(const std::filesystem::path& a, const std::filesystem::path& b) {
    std::error_code ec;
    return !a.empty() && !b.empty() && std::filesystem::equivalent(a, b, ec) && !ec;
}

class PkexecLauncher final : public InstallerLauncher {
public:
    explicit PkexecLauncher(Relaunch relaunch) : relaunch_(std::move(relaunch)) {}

    Result<void> can_launch(InstallerKind kind) const override {
        if (kind != InstallerKind::DebianPackage) return fail("this system installs only Debian packages");
        return {};
    }

    Result<void> launch(const InstallerCommand& command) override {
        // Checked before pkexec starts, as an install with no program to relaunch could not be
        // finished.
        if (command.relaunch_program.empty()) return fail(INSTALL_NOT_SUPPORTED);
        ChildCommand child;
        child.program = command.file;
        child.args = command.arguments;
        child.out = ChildStream::Drop;
        // Captured because pkexec_outcome takes the reason for a failure from its last line.
        child.err = ChildStream::Capture;
        auto ended = run_child(child);
        if (!ended) return fail(ended.error());
        if (auto installed = pkexec_outcome(*ended); !installed) return installed;
        // Has to happen before the relaunch, since execv leaves no later chance. After a failed
        // install the folder stays.
        if (!command.download_folder.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(command.download_folder, ec);  // a leftover goes at the next start
        }
        return relaunch_(command.relaunch_program, command.relaunch_args);
    }

private:
    Relaunch relaunch_;
};

}  // namespace

DebInstallPaths system_deb_install_paths() {
    DebInstallPaths paths;
    std::error_code ec;
    // On an error the path stays empty. Once the running file has been replaced on disk, Linux
    // appends " (deleted)" to the link's text. In both cases same_file answers no.
    paths.running_program = std::filesystem::read_symlink("/proc/self/exe", ec);
    paths.installed_program = built_in::INSTALLED_PROGRAM;
    paths.helper = built_in::INSTALL_HELPER;
    paths.package_name = built_in::PACKAGE_NAME;
    return paths;
}

Result<std::string> deb_install_possible(const DebInstallPaths& paths) {
    if (::access(paths.pkexec.c_str(), X_OK) != 0) return fail(INSTALL_NOT_SUPPORTED);
    if (::access(paths.helper.c_str(), X_OK) != 0) return fail(INSTALL_NOT_SUPPORTED);
    if (!same_file(paths.running_program, paths.installed_program)) return fail(INSTALL_NOT_SUPPORTED);
    return paths.pkexec.string();
}

InstallerCommand deb_install_command(const std::string& pkexec, const DebInstallPaths& paths,
                                     const std::string& package_path, const std::string& version,
                                     const std::vector<std::string>& program_args) {
    InstallerCommand command;
    command.file = pkexec;
    // pkexec takes the helper as its first argument and passes on the rest, so the helper sees
    // argc 3: itself, the package and the version. run_root_install refuses other counts.
    command.arguments = {paths.helper.string(), package_path, version};
    command.relaunch_program = paths.installed_program.string();
    command.relaunch_args = program_args;
    return command;
}

Result<void> pkexec_outcome(const ChildOutcome& ended) {
    if (ended.succeeded()) return {};
    // pkexec's own endings: 126 the password prompt was dismissed, 127 not
    // authorized (or the helper could not be run).
    if (ended.exit_code == 126) return fail("the update was not installed: the password prompt was dismissed");
    if (ended.exit_code == 127) return fail("the update was not installed: not authorized");
    // The helper reports a failure as one line on stderr and exits with 1, so the last line is its
    // whole reason. Only silence falls back to the signal or exit code.
    std::string why = last_line(ended.err);
    if (why.empty())
        why = ended.signal ? fmt::format("the installer was stopped by signal {}", ended.signal)
                           : fmt::format("the installer ended with code {}", ended.exit_code);
    return fail(fmt::format("the update was not installed: {}", why));
}

Result<void> exec_program(const std::string& program, const std::vector<std::string>& args) {
    // The pointers borrow from program and args, which outlive the call. The list starts with the
    // program's own name and must end in a null pointer.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // execv discards unwritten stdio buffers along with the old process image.
    std::fflush(nullptr);
    ::execv(program.c_str(), argv.data());
    return fail(fmt::format("the update was installed, but {} could not be started: {}", program, os_error_text(errno)));
}

std::unique_ptr<InstallerLauncher> pkexec_launcher(Relaunch relaunch) {
    return std::make_unique<PkexecLauncher>(std::move(relaunch));
}

std::unique_ptr<InstallerLauncher> system_installer_launcher() { return pkexec_launcher(); }

}  // namespace talven
