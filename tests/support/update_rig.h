// The shell around a FakeModemRig for the update tests: a FakeShell, an App
// with its runtime and a registered AppState, a loopback HTTPS server (its
// certificate signed by a test authority) standing in for the update host,
// a minisign key pair of the tests, and updater settings pointing at both.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "cloud_stub.h"
#include "fake_modem.h"
#include "fake_shell.h"
#include "minisign_signer.h"
#include "shell/app.h"
#include "shell/update/updater_settings.h"
#include "temp_dir.h"
#include "test_tls.h"

namespace talven::testing {

// Records what it was asked to start; fails or blocks on request.
class RecordingLauncher final : public InstallerLauncher {
public:
    Result<void> can_launch(InstallerKind kind) const override;
    Result<void> launch(const InstallerCommand& command) override;

    std::optional<std::string> refuse_kind;  // can_launch's failure
    std::optional<std::string> fail_launch;  // launch's failure
    // Runs inside launch, before it answers (to look at the Engine then).
    std::function<void(const InstallerCommand&)> on_launch;
    std::vector<InstallerCommand> launched() const;

private:
    mutable std::mutex mu_;
    std::vector<InstallerCommand> launched_;
};

// A package file as a download leaves it, in a private folder in `base`.
std::shared_ptr<UpdatePackage> stored_package(const std::filesystem::path& base, const std::string& version,
                                              const std::string& bytes);
// Changes one byte of the stored package (a swap after the check).
void flip_byte(const UpdatePackage& package, size_t at);

// One signer for a whole test binary: key generation is the slow part.
const MinisignSigner& test_signer();

class UpdateRig {
public:
    UpdateRig();
    ~UpdateRig();

    // The manifest offers `version` under "linux-x86_64" with the package
    // at "/pkg/talven.bin", which answers `package`.
    void offer(const std::string& version, const std::string& package, const std::string& signature);
    // A verified update as the task leaves it (its package in "downloads").
    PendingUpdate pending(const std::string& version, const std::string& package) const;
    void put_pending(PendingUpdate update, bool with_status = true);
    std::optional<std::string> pending_version();
    std::optional<UpdateStatus> status();
    // "update-status" payloads in order.
    std::vector<std::string> status_events() const;

    TempDir dir;
    TestTls tls;
    CloudStub stub;
    FakeModemRig rig;
    std::shared_ptr<FakeShell> shell;
    std::shared_ptr<RecordingLauncher> launcher;
    UpdaterSettings settings;
    std::unique_ptr<App> app;
    std::shared_ptr<AppState> state;
};

}  // namespace talven::testing
