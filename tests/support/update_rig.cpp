/*
 * Puts an App next to a local TLS server that plays the update site, with a launcher that records
 * commands instead of starting installers. A test can take the whole path, publishing a manifest
 * and package with offer, or skip the download by building a signed, stored package with pending
 * and placing it with put_pending. Both ways use the same settings, and the key in them is the one
 * test_signer signs with. Update state is read and written under its own mutex, since the App's
 * runtime may use it at the same time.
 */
#include "update_rig.h"

#include <fmt/format.h>

#include "cloud/auth_services.h"

namespace talven::testing {

Result<void> RecordingLauncher::can_launch(InstallerKind) const {
    if (refuse_kind) return fail(*refuse_kind);
    return {};
}

Result<void> RecordingLauncher::launch(const InstallerCommand& command) {
    {
        std::lock_guard lock(mu_);
        launched_.push_back(command);
    }
    // Called without the lock, so the hook may itself call launched() and will find this command
    // in it. A launch that is told to fail is recorded as well.
    if (on_launch) on_launch(command);
    if (fail_launch) return fail(*fail_launch);
    return {};
}

std::vector<InstallerCommand> RecordingLauncher::launched() const {
    std::lock_guard lock(mu_);
    return launched_;
}

// Takes a package through create, append and done without a download. A failure in any step
// throws, so a broken set-up is not mistaken for a result under test.
std::shared_ptr<UpdatePackage> stored_package(const std::filesystem::path& base, const std::string& version,
                                              const std::string& bytes) {
    auto package = UpdatePackage::create(base, "Talven App", version);
    if (!package) throw std::runtime_error(package.error());
    if (auto a = (*package)->append(bytes); !a) throw std::runtime_error(a.error());
    if (auto d = (*package)->done(); !d) throw std::runtime_error(d.error());
    return std::move(*package);
}

void flip_byte(const UpdatePackage& package, size_t at) {
    std::string bytes = read_file(package.path());
    // Flips the lowest bit, so 'A' (0x41) becomes '@' (0x40) and the size stays the same; a second
    // call at the same place undoes it. A position past the end throws.
    bytes.at(at) ^= 1;
    write_file(package.path(), bytes);
}

const MinisignSigner& test_signer() {
    // Made on first use and shared for the rest of the process, so minisign generates one key pair
    // and signatures from different rigs match the same public key.
    static MinisignSigner signer;
    return signer;
}

UpdateRig::UpdateRig()
    : tls(make_test_tls(dir.path())),
      stub(CloudStub::TlsFiles{tls.server_cert, tls.server_key}),
      shell(std::make_shared<FakeShell>()),
      launcher(std::make_shared<RecordingLauncher>()) {
    settings.check.manifest_url = stub.url("/talven-app/latest.json");
    settings.check.public_key = test_signer().public_key();
    settings.check.current_version = "0.1.0";
    // offer publishes an entry for the second key only, so the first finds nothing in its
    // manifest.
    settings.check.platform_keys = {"linux-x86_64-deb", "linux-x86_64"};
    settings.check.user_agent = "talven-updater/0.1.0";
    settings.check.ca_file = tls.ca_cert;
    settings.check.download_base = dir.path() / "downloads";
    std::filesystem::create_directories(settings.check.download_base);
    auto install = std::make_shared<InstallSettings>();
    install->public_key = test_signer().public_key();
    install->temp_base = dir.path() / "tmp";
    std::filesystem::create_directories(install->temp_base);
    install->system_root = "C:\\Windows";
    // The same object as the rig's launcher member, so refusals and hooks a test sets there reach
    // the installation.
    install->launcher = launcher;
    settings.install = std::move(install);

    app = std::make_unique<App>(shell);
    state = std::make_shared<AppState>();
    state->engine = rig.engine;
    state->auth = std::make_shared<AuthState>();
    app->register_state(state);
}

UpdateRig::~UpdateRig() { app.reset(); }  // the runtime stops before the Engine goes

void UpdateRig::offer(const std::string& version, const std::string& package, const std::string& signature) {
    // Doubled braces are literal ones for fmt. The values go in unescaped, so they must not
    // contain quotes or backslashes; Base64 has neither. The signature is published as given,
    // which lets a test offer one that does not fit the package.
    stub.reply("/talven-app/latest.json",
               StubReply::json(200, fmt::format(R"({{"version":"{}","platforms":{{"linux-x86_64":{{)"
                                                R"("url":"{}","signature":"{}"}}}}}})",
                                                version, stub.url("/pkg/talven.bin"), signature)));
    // Built as a JSON reply and then relabelled, so the package bytes go out as a binary download.
    StubReply body = StubReply::json(200, package);
    body.content_type = "application/octet-stream";
    stub.reply("/pkg/talven.bin", body);
}

PendingUpdate UpdateRig::pending(const std::string& version, const std::string& package) const {
    PendingUpdate p;
    p.update.version = version;
    p.update.current_version = "0.1.0";
    p.update.url = stub.url("/pkg/talven.bin");
    // A real signature over these bytes; for version "0.2.0" its trusted comment ends in
    // "version:0.2.0", agreeing with the update's own version.
    p.update.signature = test_signer().sign(package, "timestamp:1797413400\tversion:" + version);
    p.update.platform = "linux-x86_64";
    p.update.install = settings.install;
    p.package = stored_package(settings.check.download_base, version, package);
    return p;
}

void UpdateRig::put_pending(PendingUpdate update, bool with_status) {
    std::lock_guard lock(state->update.mu);
    // The version is copied into the status before the update is moved away on the next line.
    // Without with_status the earlier status stays.
    if (with_status) state->update.status = UpdateStatus{"ready", update.update.version};
    state->update.pending = std::move(update);
}

std::optional<std::string> UpdateRig::pending_version() {
    std::lock_guard lock(state->update.mu);
    if (!state->update.pending) return std::nullopt;
    return state->update.pending->update.version;
}

std::optional<UpdateStatus> UpdateRig::status() {
    std::lock_guard lock(state->update.mu);
    return state->update.status;
}

std::vector<std::string> UpdateRig::status_events() const {
    std::vector<std::string> out;
    for (const auto& e : shell->events_named("update-status")) out.push_back(e.payload);
    return out;
}

}  // namespace talven::testing
