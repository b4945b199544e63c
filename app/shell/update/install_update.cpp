/*
 * Takes a downloaded update from verification to a started installer. Verification needs only the
 * update itself; preparation then checks the package's kind and builds the command, and the launch
 * runs it. The page's command and the exit share these three steps but treat failure differently:
 * the command can restore the waiting update or restart the Engine, while the exit only logs. Both
 * first move the update out of the shared slot under its lock, then work on their own copy without
 * holding it.
 */
#include "shell/update/install_update.h"

#include <filesystem>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "engine/engine_control.h"
#include "shell/update/deb_package.h"
#include "shell/update/minisign.h"
#include "shell/update/pkexec_launcher.h"
#include "shell/update/update_task.h"
#include "shell/update/updater.h"
#include "shell/update/updater_settings.h"

namespace talven {
namespace {

void log_at(AppState& state, LogLevel level, std::string message) {
    if (state.engine && state.engine->logger) state.engine->logger->log(level, std::move(message));
}

// A verified update that was not installed waits again, unless the task
// put a newer one into the emptied slot meanwhile.
void put_back(AppState& state, PendingUpdate update) {
    std::lock_guard lock(state.update.mu);
    if (!state.update.pending) state.update.pending = std::move(update);
}

}  // namespace

Result<void> verify_pending_update(const PendingUpdate& update) {
    // Without install settings there is no public key, and without a package no file to check;
    // both count as a failed verification, so the caller needs no separate case.
    if (!update.update.install || !update.package) return fail("The signature verification failed");
    return verify_update_file(update.update.install->public_key, update.update, *update.package);
}

namespace {

// Puts the package's kind in front of the launcher's own reason, giving "the update package is a
// zip archive: " and then that reason. It must be called only with a failed result, since it reads
// the error.
Failure<std::string> refused_kind(const char* what, const Result<void>& can) {
    return fail(fmt::format("the update package is {}: {}", what, can.error()));
}

// This build's kind: the package is installed from its own file, through
// pkexec and the helper, which finds the signature beside it.
Result<PreparedInstall> prepare_deb_install(const PendingUpdate& update, const InstallSettings& settings) {
    // Asked before the signature is written, so a system that cannot install the package gets no
    // extra file beside it.
    auto pkexec = deb_install_possible(settings.deb);
    if (!pkexec) return fail(pkexec.error());
    // The helper follows no link on the way to the package, so it is handed
    // the path with the links of a temporary folder (TMPDIR, say) resolved.
    std::error_code resolve_error;
    const auto resolved = std::filesystem::canonical(update.package->path(), resolve_error);
    // If the path cannot be resolved, the original one is used and preparation goes on.
    const std::string path = (resolve_error ? update.package->path() : resolved).string();
    // The update carries the signature file as Base64 text; the file beside the package must hold
    // the decoded content.
    auto signature = decode_base64(update.update.signature);
    if (!signature) return fail(signature.error());
    if (auto written = write_private_file(path + ".minisig", *signature, true); !written) return fail(written.error());

    PreparedInstall prepared;
    prepared.command = deb_install_command(*pkexec, settings.deb, path, update.update.version, settings.program_args);
    // The prepared folder member stays empty here, which keeps launch_install from deleting
    // anything after a failed launch.
    prepared.command.download_folder = update.package->folder();
    prepared.launcher = settings.launcher;  // no folder of its own: the package's stays with the update
    return prepared;
}

}  // namespace

Result<PackageKind> check_package(const FoundUpdate& update, const UpdatePackage& package) {
    const auto& settings = update.install;
    if (!settings || !settings->launcher) return fail(INSTALL_NOT_SUPPORTED);
    const InstallerLauncher& launcher = *settings->launcher;
    // The head is enough to tell the kind, so the whole package is read into memory only in the
    // zip case.
    auto head = package.first_bytes(DEB_HEAD_SIZE);
    if (!head) return fail(head.error());
    auto kind = detect_package_kind(*head);
    if (!kind) return fail(kind.error());
    switch (*kind) {
        case PackageKind::DebianPackage: {
            // The launcher is asked first, so dpkg-deb is not started for a package this system
            // would refuse anyway.
            if (auto can = launcher.can_launch(InstallerKind::DebianPackage); !can)
                return refused_kind("a Debian package", can);
            auto fields = read_deb_fields(settings->deb.dpkg_deb, package.path().string());
            if (!fields) return fail(fields.error());
            if (auto ours = check_deb_fields(*fields, settings->deb.package_name, update.version); !ours)
                return fail(ours.error());
            break;
        }
        case PackageKind::InstallerProgram:
            if (auto can = launcher.can_launch(InstallerKind::Program); !can)
                return refused_kind("an installer program", can);
            break;
        case PackageKind::WindowsInstaller:
            if (auto can = launcher.can_launch(InstallerKind::WindowsInstaller); !can)
                return refused_kind("a Windows Installer package", can);
            break;
        case PackageKind::Zip: {
            // Unpacked only where one of the kinds it can hold installs.
            auto program = launcher.can_launch(InstallerKind::Program);
            // Goes on when either kind can be launched. When neither can, the answer carries the
            // reason given for the installer program.
            if (!program && !launcher.can_launch(InstallerKind::WindowsInstaller))
                return refused_kind("a zip archive", program);
            auto bytes = package.read_all(settings->unpack_limit);
            if (!bytes) return fail(bytes.error());
            auto installer = installer_from_package(std::move(*bytes), settings->unpack_limit);
            if (!installer) return fail(installer.error());
            // The test above passes if just one kind is possible, so the kind actually found in
            // the archive has to be asked about again: a launcher that takes only programs still
            // refuses a zip holding a Windows Installer package.
            if (auto can = launcher.can_launch(installer->kind); !can) return refused_kind("a zip archive", can);
            break;
        }
    }
    return *kind;
}

Result<PreparedInstall> prepare_install(const PendingUpdate& update) {
    const auto& settings = update.update.install;
    if (!settings || !settings->launcher || !update.package) return fail(INSTALL_NOT_SUPPORTED);
    // Repeats the checks made after the download, because the system may have changed while the
    // update waited.
    auto kind = check_package(update.update, *update.package);
    if (!kind) return fail(kind.error());
    // A Debian package leaves here and is installed from its own file; everything below unpacks an
    // installer and writes it out.
    if (*kind == PackageKind::DebianPackage) return prepare_deb_install(update, *settings);

    auto bytes = update.package->read_all(settings->unpack_limit);
    if (!bytes) return fail(bytes.error());
    auto installer = installer_from_package(std::move(*bytes), settings->unpack_limit);
    if (!installer) return fail(installer.error());

    std::error_code ec;
    // A configured base wins, and ec then stays clear; only the lookup of the system's temporary
    // folder can set it.
    std::filesystem::path base = settings->temp_base.empty() ? std::filesystem::temp_directory_path(ec) : settings->temp_base;
    if (ec) return fail(fmt::format("Couldn't find the temporary folder: {}", ec.message()));
    auto folder = make_update_folder(base, APP_NAME, update.update.version);
    if (!folder) return fail(folder.error());
    auto path = write_installer(*folder, APP_NAME, update.update.version, *installer);
    if (!path) {
        // The folder was made just above and no PreparedInstall owns it yet, so it is removed
        // here. The error answered is the one from writing, whatever becomes of the removal.
        std::filesystem::remove_all(*folder, ec);
        return fail(path.error());
    }
    PreparedInstall prepared;
    prepared.command = installer_command(installer->kind, settings->mode, path->string(), settings->program_args,
                                         settings->installer_args, settings->system_root);
    // From here launch_install is responsible for the folder and removes it if the launch fails.
    prepared.folder = std::move(*folder);
    prepared.launcher = settings->launcher;
    return prepared;
}

Result<void> launch_install(const PreparedInstall& prepared) {
    auto launched = prepared.launcher->launch(prepared.command);
    // Only a written installer has a folder here. On success it is left in place, as the started
    // installer may still be reading from it.
    if (!launched && !prepared.folder.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(prepared.folder, ec);
    }
    return launched;
}

// Touches neither the slot, the status nor the Engine; a caller that needs any of those put right
// after a failure does it itself.
Result<void> install_pending_update(const PendingUpdate& update) {
    if (auto verified = verify_pending_update(update); !verified) return verified;
    auto prepared = prepare_install(update);
    if (!prepared) return fail(prepared.error());
    return launch_install(*prepared);
}

Result<void> install_update(App& app, AppState& state) {
    std::optional<PendingUpdate> taken;
    {
        std::lock_guard lock(state.update.mu);
        // Swapping with an empty optional claims the update in one step: a second call meanwhile
        // finds nothing and answers that no update is ready.
        taken.swap(state.update.pending);
    }
    if (!taken) return fail(NO_UPDATE_READY);
    log_at(state, LogLevel::Info, fmt::format("Installing {} {}", APP_NAME, taken->update.version));

    // An update that fails verification is not put back, since trying it again would check the
    // same file and signature.
    if (auto verified = verify_pending_update(*taken); !verified) {
        taken.reset();
        clear_update_status(app);
        return verified;
    }
    // Done while the Engine still runs, so a failure here needs no restart. The status is left
    // alone because the update goes back to waiting.
    auto prepared = prepare_install(*taken);
    if (!prepared) {
        put_back(state, std::move(*taken));
        return fail(prepared.error());
    }

    // Only the launch is left: save everything and stop, as the exit does.
    const auto& engine = state.engine;
    // Read before the shutdown, as undo_shutdown needs to know whether communication was running.
    // The inner block releases run_mu before shutdown is called.
    bool was_running = false;
    {
        std::lock_guard lock(engine->run_mu);
        was_running = engine->run.running;
    }
    shutdown(engine);
    // The taken update is still held during the launch: a Debian package is installed from its own
    // download, which must not go before the launch returns.
    auto launched = launch_install(*prepared);
    if (launched) return launched;  // a launcher that returns after starting it

    // Nothing is installing: run on as before. The update was tried and is
    // gone (its download with it); the next check offers it again.
    (void)undo_shutdown(engine, was_running);
    taken.reset();
    clear_update_status(app);
    return launched;
}

// Whatever the outcome, the slot stays empty afterwards. The Engine is not shut down here, unlike
// in install_update, because the caller has already done the final save.
void install_update_at_exit(AppState& state) {
    std::optional<PendingUpdate> taken;
    {
        std::lock_guard lock(state.update.mu);
        taken.swap(state.update.pending);
    }
    if (!taken) return;
    // Nobody is left to answer: the log is the only trace of a failure.
    if (auto installed = install_pending_update(*taken); !installed)
        log_at(state, LogLevel::Error,
               fmt::format("Couldn't install {} {}: {}", APP_NAME, taken->update.version, installed.error()));
}

}  // namespace talven
