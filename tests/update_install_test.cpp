// Installing an update: the package kinds and installer command lines, the
// private folder and file, and install_update's order — every check before
// the shutdown, and a failed launch taken back — with communication running
// on a fake modem.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <zip.h>

#include <future>
#include <thread>

#include <fmt/format.h>

#include "engine/engine_control.h"
#include "shell/update/install_update.h"
#include "shell/update/installer.h"
#include "shell/update/update_task.h"
#include "pty_modem.h"
#include "update_rig.h"

namespace talven {
namespace {

using testing::UpdateRig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Takes ints so that values above 0x7F can be written without narrowing casts at each call. Zero
// bytes are kept, because the string grows by push_back and not from a C string.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (int b : list) out.push_back(static_cast<char>(b));
    return out;
}

// A zip archive with the given entries, made by the zip library itself.
std::string make_zip(const std::filesystem::path& path, const std::vector<std::pair<std::string, std::string>>& entries) {
    int error = 0;
    // ZIP_TRUNCATE discards whatever stands at the path, so the archive holds just the given
    // entries.
    zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(z, nullptr);
    for (const auto& [name, data] : entries) {
        // The final 0 leaves ownership of the buffer with the caller. The library reads it when
        // the archive is written, so the strings in entries must stay alive until zip_close; the
        // const reference guarantees that here.
        zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
        EXPECT_GE(zip_file_add(z, name.c_str(), src, ZIP_FL_OVERWRITE), 0);
    }
    // The archive reaches the disk in zip_close, so the file can be read back only after this
    // call.
    EXPECT_EQ(zip_close(z), 0);
    return testing::read_file(path);
}

// Builds the fixed 60-byte header of an ar member: 16 + 12 + 6 + 6 + 8 + 10 = 58 bytes of
// space-padded fields, then a backtick and a newline. The widths are minimums, so a name over 16
// characters would push the later fields out of place.
std::string ar_member_header(const std::string& name, size_t size) {
    return fmt::format("{:<16}{:<12}{:<6}{:<6}{:<8}{:<10}`\n", name, 0, 0, 0, 100644, size);
}

// The table pairs near misses with the accepted forms. The Debian kind needs the exact global
// header and a complete first member header whose name is debian-binary, with or without a
// trailing slash. Where two kinds could match, as with MZ in front of a Debian package, the start
// of the data decides.
TEST(InstallerKindTest, FirstBytesTellTheKind) {
    // 8 bytes of global header, 60 of member header and 4 of content make 72. The case that cuts
    // this at 8 + 59 = 67 bytes is therefore one byte short of a full member header and must be
    // refused.
    const std::string deb = "!<arch>\n" + ar_member_header("debian-binary", 4) + "2.0\n";
    const std::pair<std::string, std::optional<PackageKind>> cases[] = {
        {"MZ\x90", PackageKind::InstallerProgram},
        {"MZ", PackageKind::InstallerProgram},
        {bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1, 0}), PackageKind::WindowsInstaller},
        {bytes({0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A}), std::nullopt},  // fewer than 8 bytes
        {bytes({0x50, 0x4B, 0x03, 0x04}), PackageKind::Zip},
        {bytes({0x50, 0x4B, 0x05, 0x06}), PackageKind::Zip},
        {bytes({0x50, 0x4B, 0x07, 0x08}), PackageKind::Zip},
        {bytes({0x50, 0x4B, 0x30, 0x30, 0x50, 0x4B, 0x03, 0x04}), PackageKind::Zip},
        {bytes({0x50, 0x4B, 0x30, 0x30}), std::nullopt},
        {"M", std::nullopt},
        {"", std::nullopt},
        {"!<arch>\ndebian-binary", std::nullopt},  // the member header cut short
        {deb, PackageKind::DebianPackage},
        {"!<arch>\n" + ar_member_header("debian-binary/", 4) + "2.0\n", PackageKind::DebianPackage},
        {deb.substr(0, 8 + 59), std::nullopt},
        {"!<arch>\n", std::nullopt},
        {"!<arch>\n" + ar_member_header("control.tar.xz", 4) + "....", std::nullopt},  // a plain ar archive
        {"!<arch>\n" + ar_member_header("debian-binaryx", 4) + "2.0\n", std::nullopt},
        {"!<arch>\r" + ar_member_header("debian-binary", 4) + "2.0\n", std::nullopt},
        {"MZ" + deb, PackageKind::InstallerProgram},
    };
    for (const auto& [data, kind] : cases) {
        auto detected = detect_package_kind(data);
        // An empty optional in the table means the data must be refused, and every refusal gives
        // the same error text. The input is printed as base64 because it may hold unprintable
        // bytes.
        if (kind) {
            ASSERT_TRUE(detected.ok()) << testing::base64(data);
            EXPECT_EQ(*detected, *kind) << testing::base64(data);
        } else {
            ASSERT_FALSE(detected.ok()) << testing::base64(data);
            EXPECT_EQ(detected.error(), "invalid updater binary format");
        }
    }
}

// The second argument of installer_from_package is the size limit in bytes. An installer is found
// even in a subfolder of the archive and after entries that are something else.
TEST(InstallerKindTest, TheInstallerComesOutOfAZipArchive) {
    testing::TempDir dir;
    auto with_exe = installer_from_package(
        make_zip(dir / "a.zip", {{"readme.txt", "hi"}, {"bin/Talven App_0.2.0_x64-setup.exe", "MZ setup"}}), 1024);
    ASSERT_TRUE(with_exe.ok()) << with_exe.error();
    EXPECT_EQ(with_exe->kind, InstallerKind::Program);
    EXPECT_EQ(with_exe->bytes, "MZ setup");

    // The content is plain text with no installer signature, so the kind has to come from the .msi
    // extension of the entry name.
    auto with_msi = installer_from_package(make_zip(dir / "b.zip", {{"talven.msi", "msi bytes"}}), 1024);
    ASSERT_TRUE(with_msi.ok()) << with_msi.error();
    EXPECT_EQ(with_msi->kind, InstallerKind::WindowsInstaller);

    auto without = installer_from_package(make_zip(dir / "c.zip", {{"readme.txt", "hi"}}), 1024);
    ASSERT_FALSE(without.ok());
    EXPECT_EQ(without.error(), "binary for the current target not found in the archive");

    // 4096 equal bytes pack down to far less than 1024, so a refusal here shows that the limit
    // applies to the unpacked size and not to the size of the archive.
    auto too_big = installer_from_package(make_zip(dir / "d.zip", {{"x.exe", std::string(4096, 'M')}}), 1024);
    ASSERT_FALSE(too_big.ok());
    EXPECT_EQ(too_big.error(), "the installer in the archive is larger than 1024 bytes");

    // The first four bytes are enough to be taken for a zip, so the failure comes from opening the
    // archive and not from detecting the kind. rfind with position 0 tests for a prefix; the
    // detail after it is left open.
    auto broken = installer_from_package(bytes({0x50, 0x4B, 0x03, 0x04, 1, 2, 3}), 1024);
    ASSERT_FALSE(broken.ok());
    EXPECT_EQ(broken.error().rfind("invalid Zip archive: ", 0), 0u) << broken.error();
}

// An installer program is launched directly with its switches, while an MSI is handed as a quoted
// /i argument to msiexec from the given Windows folder. Program arguments follow /ARGS in the
// first form and sit inside LAUNCHAPPARGS in the second. Plain arguments such as --x stay bare;
// empty ones and those with a space, a tab or a slash are quoted.
TEST(InstallerCommandTest, CommandLinesForEachKindAndMode) {
    const std::string exe = "C:\\Temp\\Talven App-0.2.0-updater-x\\Talven App-0.2.0-installer.exe";
    const std::string msi = "C:\\Temp\\u\\Talven App-0.2.0-installer.msi";
    struct Case {
        InstallerKind kind;
        InstallMode mode;
        std::vector<std::string> program_args;
        std::string file;
        std::string parameters;
    };
    const Case cases[] = {
        {InstallerKind::Program, InstallMode::Passive, {}, exe, "/P /UPDATE /R /ARGS"},
        {InstallerKind::Program, InstallMode::Quiet, {}, exe, "/S /UPDATE /R /ARGS"},
        {InstallerKind::Program, InstallMode::BasicUi, {}, exe, "/UPDATE /ARGS"},
        {InstallerKind::Program, InstallMode::Passive, {"--x", "", "a b", "c\td", "e/f"}, exe,
         "/P /UPDATE /R /ARGS --x \"\" \"a b\" \"c\td\" \"e/f\""},
        {InstallerKind::WindowsInstaller, InstallMode::Passive, {}, "C:\\Windows\\System32\\msiexec.exe",
         "/i \"C:\\Temp\\u\\Talven App-0.2.0-installer.msi\" /passive /promptrestart AUTOLAUNCHAPP=True "
         "LAUNCHAPPARGS=\"\""},
        {InstallerKind::WindowsInstaller, InstallMode::Quiet, {"--x"}, "C:\\Windows\\System32\\msiexec.exe",
         "/i \"C:\\Temp\\u\\Talven App-0.2.0-installer.msi\" /quiet /promptrestart AUTOLAUNCHAPP=True "
         "LAUNCHAPPARGS=\"--x\""},
        {InstallerKind::WindowsInstaller, InstallMode::BasicUi, {}, "C:\\Windows\\System32\\msiexec.exe",
         "/i \"C:\\Temp\\u\\Talven App-0.2.0-installer.msi\" /qb+ /promptrestart AUTOLAUNCHAPP=True "
         "LAUNCHAPPARGS=\"\""},
    };
    for (const auto& c : cases) {
        // The file passed in must match the kind, since for an MSI it shows up in the parameters
        // and not as the file to run.
        auto cmd = installer_command(c.kind, c.mode, c.kind == InstallerKind::Program ? exe : msi, c.program_args, {},
                                     "C:\\Windows");
        EXPECT_EQ(cmd.file, c.file);
        EXPECT_EQ(cmd.parameters(), c.parameters);
    }
}

TEST(InstallerFileTest, AFreshPrivateFolderEachTime) {
    testing::TempDir dir;
    auto first = make_update_folder(dir.path(), "Talven App", "0.2.0");
    auto second = make_update_folder(dir.path(), "Talven App", "0.2.0");
    ASSERT_TRUE(first.ok() && second.ok());
    // Same product and version, yet different folders: the part after the common prefix has to
    // differ on each call.
    EXPECT_NE(*first, *second);
    EXPECT_EQ(first->filename().string().rfind("Talven App-0.2.0-updater-", 0), 0u) << *first;
    struct stat st {};
    ASSERT_EQ(::stat(first->c_str(), &st), 0);
    // Just the owner may list or enter the folder, so other users can't swap the installer between
    // writing and launching.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(st.st_uid, ::getuid());

    auto path = write_installer(*first, "Talven App", "0.2.0", InstallerFile{InstallerKind::Program, "MZ bytes"});
    ASSERT_TRUE(path.ok()) << path.error();
    EXPECT_EQ(path->filename(), "Talven App-0.2.0-installer.exe");
    EXPECT_EQ(testing::read_file(*path), "MZ bytes");
    ASSERT_EQ(::stat(path->c_str(), &st), 0);
    // Masks the group and other bits alone; the owner's own bits are left open.
    EXPECT_EQ(st.st_mode & 0077, 0u);
    // Never over a file that is already there (or a link planted in its place).
    std::filesystem::create_symlink(dir / "elsewhere", *second / "Talven App-0.2.0-installer.msi");
    auto planted = write_installer(*second, "Talven App", "0.2.0", InstallerFile{InstallerKind::WindowsInstaller, "x"});
    EXPECT_FALSE(planted.ok());
    // The link dangles, and exists() follows links. Had the write gone through the link, it would
    // have created this target.
    EXPECT_FALSE(std::filesystem::exists(dir / "elsewhere"));
}

// --- install_update ----------------------------------------------------

const std::string PACKAGE = std::string("MZ\x90\x00 installer 0.2.0", 20);

// Runs install_update against a rig with a fake launcher while the flush and upload workers and
// the communication job are really running. That lets each test tell an install that stopped
// nothing, or put everything back, from one that left something down.
class InstallUpdateTest : public ::testing::Test {
protected:
    void SetUp() override {
        r.rig.configure([](Config& c) { c.selectedPortPath = "fake"; });
        ASSERT_TRUE(start_worker(r.rig.engine, EngineWorker::Flush).ok());
        ASSERT_TRUE(start_worker(r.rig.engine, EngineWorker::Upload).ok());
        ASSERT_TRUE(start_job(r.rig.engine).ok());
        // Discards the lines logged during start-up. new_logs returns what came since its last
        // call, and the tests compare that list exactly.
        r.rig.new_logs();
    }
    // The workers started here, or again by a failed install, end with the test.
    void TearDown() override { EXPECT_TRUE(testing::end_workers(r.rig.engine)); }

    // Communication, the periodic save and the uploads all still go.
    void expect_running() {
        EXPECT_FALSE(r.rig.engine->shutdown_requested.load());
        EXPECT_TRUE(r.rig.run().running);
        // The workers are separate threads and may take a moment to show up after a restart, so
        // their count is polled for. Exactly one of each also rules out a second copy started
        // beside a survivor.
        EXPECT_TRUE(testing::poll_until(
            [] { return testing::threads_named("flush") == 1 && testing::threads_named("upload") == 1; }));
        EXPECT_EQ(testing::threads_named("poll"), 1);
    }
    // directory_iterator throws if the folder is missing, so an empty result means that tmp exists
    // and nothing was left in it.
    std::vector<std::filesystem::path> update_folders() {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::directory_iterator(r.dir / "tmp")) out.push_back(e.path());
        return out;
    }

    UpdateRig r;
};

// With an empty slot the call returns before it logs or shuts down anything.
TEST_F(InstallUpdateTest, NothingWaitingAnswersAndStopsNothing) {
    auto installed = install_update(*r.app, *r.state);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "no update is ready");
    EXPECT_THAT(r.rig.new_logs(), IsEmpty());
    expect_running();
}

TEST_F(InstallUpdateTest, FailuresBeforeTheLaunchStopNothing) {
    // Works on a copy, because the settings are shared through a pointer and changing the key in
    // place would affect the other cases too.
    auto other_key = std::make_shared<InstallSettings>(*r.settings.install);
    other_key->public_key = testing::MinisignSigner().public_key();
    struct Case {
        const char* name;
        std::function<PendingUpdate()> make;
        std::string error;
        bool waits_again;  // a verified update goes back into the slot
    };
    const Case cases[] = {
        {"no longer verifies",
         [&] {
             // The update carries its own install settings, and the check at install time uses the
             // key found there. Swapping the key after signing makes a good signature fail.
             auto p = r.pending("0.2.0", PACKAGE);
             p.update.install = other_key;
             return p;
         },
         "The signature was created with a different key than the one provided", false},
        {"tampered since", [&] {
             auto p = r.pending("0.2.0", PACKAGE);
             // Changes the last byte, index 19 of 20. The leading MZ is untouched, so the
             // signature check must be what refuses it and not the detection of the kind.
             testing::flip_byte(*p.package, PACKAGE.size() - 1);
             return p;
         },
         "The signature verification failed", false},
        {"unknown kind", [&] { return r.pending("0.2.0", "#!/bin/sh\necho installer\n"); },
         "invalid updater binary format", true},
        {"not installable here", [&] {
             auto p = r.pending("0.2.0", PACKAGE);
             auto system = std::make_shared<InstallSettings>(*r.settings.install);
             // Replaces the fake launcher with the real one for this system, which takes only
             // Debian packages. The package starts with MZ, so it is refused before anything is
             // stopped or launched.
             system->launcher = system_installer_launcher();
             p.update.install = system;
             return p;
         },
         "the update package is an installer program: this system installs only Debian packages", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The pending update is built here, inside the loop, so each case gets its own copy to
        // alter.
        r.put_pending(c.make());
        auto installed = install_update(*r.app, *r.state);
        ASSERT_FALSE(installed.ok());
        EXPECT_EQ(installed.error(), c.error);
        // The line is logged before the checks, so it appears for each of these failures.
        EXPECT_THAT(r.rig.new_logs(), ElementsAre("INFO Installing Talven App 0.2.0"));
        expect_running();
        EXPECT_THAT(r.launcher->launched(), IsEmpty());
        EXPECT_THAT(update_folders(), IsEmpty());
        // A package whose signature verified but which can't be installed returns to the slot,
        // still ready, and the page hears nothing because nothing changed for it. One that fails
        // verification is dropped, and the page gets null.
        if (c.waits_again) {
            EXPECT_EQ(r.pending_version(), "0.2.0");
            EXPECT_EQ(r.status(), (UpdateStatus{"ready", "0.2.0"}));
            EXPECT_THAT(r.status_events(), IsEmpty());
        } else {
            EXPECT_FALSE(r.pending_version());
            EXPECT_FALSE(r.status());
            EXPECT_THAT(r.status_events(), ElementsAre("null"));  // the page no longer offers it
        }
        // Events add up across cases and are matched exactly, so they are cleared here. The slot
        // and its status are guarded by update.mu and are emptied under it; otherwise a package
        // put back by one case would still be waiting at the next.
        r.shell->clear_events();
        std::lock_guard lock(r.state->update.mu);
        r.state->update.pending.reset();
        r.state->update.status.reset();
    }
}

TEST_F(InstallUpdateTest, AFailedLaunchTakesTheShutdownBackAndTheUpdateComesBackWithTheNextCheck) {
    {
        // Leaves an unsaved device in the store, so that the save made during shutdown has
        // something to write that the test can look for. The block ends before install_update is
        // called, which releases store_mu.
        std::lock_guard lock(r.rig.engine->store_mu);
        Device d;
        d.deviceNum = 7;
        r.rig.engine->store.devices.push_back(d);
        r.rig.engine->store.devices_dirty = true;
    }
    r.put_pending(r.pending("0.2.0", PACKAGE));
    r.launcher->fail_launch = "the system is out of memory or resources";
    bool stopped_at_launch = false;
    std::string saved_at_launch;
    std::string file_at_launch;
    // Runs inside the launch, the one moment when the shutdown has happened and the installer is
    // still on disk. After the failure both are undone, so the state must be recorded here and
    // checked later.
    r.launcher->on_launch = [&](const InstallerCommand& cmd) {
        stopped_at_launch = r.rig.engine->shutdown_requested.load() && !r.rig.run().running;
        saved_at_launch = testing::read_file(r.rig.dir / "talven_devices.json");
        file_at_launch = testing::read_file(cmd.file);
    };

    auto installed = install_update(*r.app, *r.state);
    ASSERT_FALSE(installed.ok());
    EXPECT_EQ(installed.error(), "the system is out of memory or resources");
    EXPECT_TRUE(stopped_at_launch);
    EXPECT_THAT(saved_at_launch, ::testing::HasSubstr("\"deviceNum\":7"));
    EXPECT_EQ(file_at_launch, PACKAGE);
    // The launch came after a full shutdown, so this shows that the flag was cleared and that the
    // workers and communication were started again.
    expect_running();
    // Tried and gone, and the page is told so.
    EXPECT_FALSE(r.pending_version());
    EXPECT_FALSE(r.status());
    EXPECT_THAT(r.status_events(), ElementsAre("null"));
    EXPECT_THAT(update_folders(), IsEmpty());  // the written installer is cleaned up
    EXPECT_TRUE(std::filesystem::is_empty(r.settings.check.download_base));

    // Offers the same version again with a fresh signature. A failed launch must not mark 0.2.0 as
    // done with, or the next check would skip it.
    r.offer("0.2.0", PACKAGE, testing::test_signer().sign(PACKAGE, "timestamp:1\tversion:0.2.0"));
    std::promise<void> checked;
    run_update_pass(*r.app, r.settings, [&checked] { checked.set_value(); });
    // The callback signals the end of the pass. Waiting for it also keeps the promise, captured by
    // reference, alive until it has been used.
    checked.get_future().wait();
    EXPECT_EQ(r.pending_version(), "0.2.0");
    // Looks at the last event alone, since the list still begins with the null sent by the failed
    // install.
    EXPECT_EQ(r.status_events().back(), R"({"state":"ready","version":"0.2.0"})");
}

TEST_F(InstallUpdateTest, TheLaunchGetsTheInstallerInItsOwnFolder) {
    r.put_pending(r.pending("0.2.0", PACKAGE));
    ASSERT_TRUE(install_update(*r.app, *r.state).ok());
    auto launched = r.launcher->launched();
    ASSERT_EQ(launched.size(), 1u);
    std::filesystem::path file = launched[0].file;
    EXPECT_EQ(file.filename(), "Talven App-0.2.0-installer.exe");
    EXPECT_EQ(file.parent_path().parent_path(), r.dir / "tmp");
    EXPECT_EQ(file.parent_path().filename().string().rfind("Talven App-0.2.0-updater-", 0), 0u);
    EXPECT_EQ(launched[0].parameters(), "/P /UPDATE /R /ARGS");
    // After a successful launch the file stays in place, unlike after a failed one, because the
    // started installer still needs it.
    EXPECT_EQ(testing::read_file(file), PACKAGE);
    EXPECT_FALSE(r.pending_version());
}

TEST_F(InstallUpdateTest, TwoInstallsAtOnceTakeOneUpdate) {
    r.put_pending(r.pending("0.2.0", PACKAGE));
    // entered tells the test that the first install has reached its launch; release holds it there
    // until the second install has been tried.
    std::promise<void> entered, release;
    auto released = release.get_future().share();
    r.launcher->fail_launch = "the DDE transaction failed";
    r.launcher->on_launch = [&](const InstallerCommand&) {
        // A promise can be set once, so a second launch would throw here as well as break the
        // count at the end.
        entered.set_value();
        released.wait();
    };
    // std::launch::async forces a separate thread. A deferred call would not start before
    // first.get(), and the wait for entered would never end.
    auto first = std::async(std::launch::async, [&] { return install_update(*r.app, *r.state); });
    entered.get_future().wait();
    // The first install is still inside its launch and has already taken the update out of the
    // slot, so this call finds nothing and returns without launching.
    auto second = install_update(*r.app, *r.state);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "no update is ready");
    release.set_value();
    auto first_result = first.get();
    ASSERT_FALSE(first_result.ok());
    EXPECT_EQ(first_result.error(), "the DDE transaction failed");
    // The fake launcher records failed attempts too, so 1 means that exactly one install got as
    // far as launching.
    EXPECT_EQ(r.launcher->launched().size(), 1u);
}

TEST_F(InstallUpdateTest, AtExitTheWaitingUpdateIsInstalledAfterTheFinalSave) {
    r.put_pending(r.pending("0.2.0", PACKAGE));
    bool shut_down_first = false;
    r.launcher->on_launch = [&](const InstallerCommand&) {
        shut_down_first = r.rig.engine->shutdown_requested.load();
    };
    // install_update_at_exit gets just the update state and not the app, so the caller has to shut
    // the engine down first.
    shutdown(r.rig.engine);  // the exit's final save comes first
    install_update_at_exit(*r.state);
    EXPECT_TRUE(shut_down_first);
    EXPECT_EQ(r.launcher->launched().size(), 1u);
    EXPECT_FALSE(r.pending_version());

    // One that no longer verifies is dropped without a launch; the log
    // says why, as nobody is left to answer.
    auto bad = r.pending("0.2.0", PACKAGE);
    // Index 3 lies behind the MZ mark, so the package still looks like an installer program and
    // only its signature fails.
    testing::flip_byte(*bad.package, 3);
    r.put_pending(std::move(bad));
    // Drops the lines from the shutdown and the first install, so that the exact match below sees
    // just the error.
    r.rig.new_logs();
    install_update_at_exit(*r.state);
    // Still 1, which is the launch from the first half of the test.
    EXPECT_EQ(r.launcher->launched().size(), 1u);
    EXPECT_FALSE(r.pending_version());
    EXPECT_THAT(r.rig.new_logs(),
                ElementsAre("ERROR Couldn't install Talven App 0.2.0: The signature verification failed"));
}

}  // namespace
}  // namespace talven
