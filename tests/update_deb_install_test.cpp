// Installing a Debian package update: the checks made before anything stops, and the install through a fake pkexec
// that records its arguments and runs the update helper (the test
// build of it, unprivileged) against a fake apt-get. Communication runs on
// a fake modem throughout.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <pwd.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>

#include <fmt/format.h>

#include "engine/engine_control.h"
#include "platform/child_process.h"
#include "shell/update/deb_package.h"
#include "pty_modem.h"
#include "shell/update/install_update.h"
#include "shell/update/minisign.h"
#include "shell/update/pkexec_launcher.h"
#include "shell/update/update_task.h"
#include "update_rig.h"

namespace talven {
namespace {

using testing::read_file;
using testing::TempDir;
using testing::test_signer;
using testing::UpdateRig;
using testing::write_file;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A real package, made by dpkg-deb.
std::string make_deb(const std::filesystem::path& dir, const std::string& name, const std::string& version) {
    // Name and version are both part of the folder and file names, so packages built side by side
    // in one folder stay apart: "talven-app" at "0.2.0" is built in talven-app-0.2.0-tree and
    // becomes talven-app_0.2.0.deb.
    auto root = dir / fmt::format("{}-{}-tree", name, version);
    std::filesystem::create_directories(root / "DEBIAN");
    std::filesystem::create_directories(root / "usr/share/doc" / name);
    write_file(root / "DEBIAN/control", fmt::format("Package: {}\nVersion: {}\nArchitecture: all\n"
                                                    "Maintainer: Test <test@example.net>\nDescription: test package\n",
                                                    name, version));
    write_file(root / "usr/share/doc" / name / "note", name + " " + version + "\n");
    auto out = dir / fmt::format("{}_{}.deb", name, version);
    ChildCommand build;
    build.program = "/usr/bin/dpkg-deb";
    // --root-owner-group records root as the owner of the packed files, so the build needs neither
    // root rights nor fakeroot.
    build.args = {"--build", "--root-owner-group", root.string(), out.string()};
    auto built = run_child(build);
    // An EXPECT, because ASSERT macros return without a value and so cannot be used in a function
    // that returns a string.
    EXPECT_TRUE(built.ok() && built->succeeded());
    return read_file(out);
}

// The permissions replace whatever the umask left: the script ends up as 0700, which its owner can
// run and nobody else can read.
void write_script(const std::filesystem::path& path, const std::string& text) {
    write_file(path, text);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
}

// Splits at newlines without adding an empty element for the final one: "a\nb\n" gives {"a", "b"},
// while an empty line in the middle is kept, so "a\n\nb" gives three elements. Empty text gives an
// empty list. The fake tools write one argument per line, which makes element i of the result
// argument i.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at < text.size()) {
        size_t nl = text.find('\n', at);
        // Without a further newline nl is npos, so the count is far larger than what is left and
        // substr stops at the end of the text.
        out.push_back(text.substr(at, nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return out;
}

// Runs an install from the application down to a fake apt-get. The fake pkexec executes the test
// helper with the arguments it received, the helper finds its tools through the
// TALVEN_TEST_HELPER_ variables, and each fake leaves files in rec for the tests to read. A file
// missing from rec therefore means that step was not reached. The restart goes to a recording
// callback, so no second program starts.
class DebInstallTest : public ::testing::Test {
protected:
    void SetUp() override {
        bin = r.dir / "bin";
        rec = r.dir / "rec";
        std::filesystem::create_directories(bin);
        std::filesystem::create_directories(rec);
        // pkexec: records its argv and what the data folder held, runs an
        // optional hook (a swap), then the helper it was given.
        write_script(bin / "pkexec", fmt::format(R"sh(#!/bin/sh
export PKEXEC_UID="$(id -u)"
for a in "$@"; do printf '%s\n' "$a"; done > {rec}/pkexec-args
cp {data}/talven_devices.json {rec}/devices-at-install 2>/dev/null
if [ -x {rec}/hook ]; then {rec}/hook "$2" || exit 1; fi
if [ -f {rec}/pkexec-exit ]; then exit "$(cat {rec}/pkexec-exit)"; fi
exec "$@"
)sh",
                                                 fmt::arg("rec", rec.string()), fmt::arg("data", r.rig.dir.path().string())));
        // The package is the last argument, so the loop leaves its path in $last. It is copied out
        // because the helper deletes its own copy before a test could compare the bytes.
        write_script(bin / "apt-get", fmt::format(R"sh(#!/bin/sh
for a in "$@"; do printf '%s\n' "$a"; done > {rec}/apt-args
printf '%s\n' "$DEBIAN_FRONTEND" > {rec}/apt-frontend
for a in "$@"; do last="$a"; done
cp "$last" {rec}/installed.deb
exit 0
)sh",
                                                  fmt::arg("rec", rec.string())));
        // Answers 0.1.0 to every question, which is older than the 0.2.0 the tests offer, so the
        // helper's demand for a newer version is met.
        write_script(bin / "dpkg-query", "#!/bin/sh\nprintf 0.1.0\n");
        installed = r.dir / "usr/bin/talven-app";
        std::filesystem::create_directories(installed.parent_path());
        write_script(installed, "#!/bin/sh\n");
        root = r.dir / "root-only";
        // Set in this process and inherited through the fake pkexec's exec by the helper. The
        // final 1 overwrites what an earlier test in the same process left, which would point to
        // that test's folder.
        setenv("TALVEN_TEST_HELPER_ROOT", root.c_str(), 1);
        setenv("TALVEN_TEST_HELPER_KEY", test_signer().public_key().c_str(), 1);
        setenv("TALVEN_TEST_HELPER_APT_GET", (bin / "apt-get").c_str(), 1);
        setenv("TALVEN_TEST_HELPER_DPKG_QUERY", (bin / "dpkg-query").c_str(), 1);

        // A copy of the rig's settings, so only this fixture's pointer sees the changes. pending()
        // puts it into each update it makes.
        auto install = std::make_shared<InstallSettings>(*r.settings.install);
        // The argument with a space shows that arguments are passed on one by one: a command line
        // joined and split again would come back as three words instead of two.
        install->program_args = {"--test-automation", "a b"};
        install->deb.pkexec = bin / "pkexec";
        // The running and the installed program must be the same file for an install to be
        // accepted; one test changes each of them to show the refusal.
        install->deb.running_program = installed;
        install->deb.installed_program = installed;
        install->deb.helper = TEST_INSTALL_HELPER;
        install->deb.package_name = "talven-app";
        // Called where the new program would be started. It stores the program followed by its
        // arguments in one flat list, so one restart adds three entries here: the path,
        // "--test-automation" and "a b".
        install->launcher = pkexec_launcher([this](const std::string& program, const std::vector<std::string>& args) {
            std::lock_guard lock(mu);
            relaunched.push_back(program);
            relaunched.insert(relaunched.end(), args.begin(), args.end());
            // Looked at during the restart itself, because a download removed only afterwards
            // would look the same once install_update has returned.
            downloads_at_relaunch = !std::filesystem::is_empty(r.settings.check.download_base);
            return Result<void>();
        });
        settings = install;

        r.rig.configure([](Config& c) { c.selectedPortPath = "fake"; });
        // These two workers and the job are what expect_running() later looks for, so a test that
        // sees them again knows communication was brought back after a refusal.
        ASSERT_TRUE(start_worker(r.rig.engine, EngineWorker::Flush).ok());
        ASSERT_TRUE(start_worker(r.rig.engine, EngineWorker::Upload).ok());
        ASSERT_TRUE(start_job(r.rig.engine).ok());
        {
            std::lock_guard lock(r.rig.engine->store_mu);
            Device d;
            d.deviceNum = 7;
            r.rig.engine->store.devices.push_back(d);
            // The new device exists only in memory until a save. The dirty mark is what makes it
            // due, so finding device 7 in the file that pkexec copied proves a save came before
            // the install.
            r.rig.engine->store.devices_dirty = true;
        }
        // Takes the lines written during setup out of the way, so that tests can compare the
        // complete list of lines an install adds.
        r.rig.new_logs();
    }

    // The version is the one the update claims, while the package carries its own in its control
    // data. Tests pass packages where the two differ, such as 0.1.9 inside an update to 0.2.0.
    PendingUpdate pending(const std::string& package, const std::string& version = "0.2.0") {
        auto p = r.pending(version, package);
        p.update.install = settings;
        return p;
    }
    // Exactly one thread of each name is demanded: none would mean communication stayed down, two
    // that it was started again without the old one having ended. The flush and upload threads are
    // waited for, as a thread just started may not show under its name at once.
    void expect_running() {
        EXPECT_FALSE(r.rig.engine->shutdown_requested.load());
        EXPECT_TRUE(r.rig.run().running);
        EXPECT_TRUE(testing::poll_until(
            [] { return testing::threads_named("flush") == 1 && testing::threads_named("upload") == 1; }));
        EXPECT_EQ(testing::threads_named("poll"), 1);
    }
    // Returns a copy made under the lock, so matchers can walk it without holding the lock.
    std::vector<std::string> relaunches() {
        std::lock_guard lock(mu);
        return relaunched;
    }
    bool exists(const std::string& name) { return std::filesystem::exists(rec / name); }

    UpdateRig r;
    std::filesystem::path bin, rec, root, installed;
    std::shared_ptr<InstallSettings> settings;
    std::mutex mu;
    std::vector<std::string> relaunched;
    // Starts as true, the failing value, so a test that expects false also fails when the restart
    // callback was never called.
    bool downloads_at_relaunch = true;
};

TEST_F(DebInstallTest, InstallsThroughPkexecAndTheHelperThenRestartsTheProgram) {
    // The package really holds what the update claims, so each check between here and apt-get has
    // to let it through.
    const std::string deb = make_deb(r.dir.path(), "talven-app", "0.2.0");
    r.put_pending(pending(deb));
    // Read before the install, because afterwards no update is pending and the path could no
    // longer be asked for.
    const std::string package_path = [&] {
        std::lock_guard lock(r.state->update.mu);
        return r.state->update.pending->package->path().string();
    }();

    auto installed_update = install_update(*r.app, *r.state);
    ASSERT_TRUE(installed_update.ok()) << installed_update.error();

    // The exact list is the contract with the helper: its own path, the package and the version,
    // with nothing in between. The fake pkexec relies on this order too when it passes its $2, the
    // package, to the hook.
    EXPECT_THAT(lines_of(read_file(rec / "pkexec-args")), ElementsAre(TEST_INSTALL_HELPER, package_path, "0.2.0"));
    // Timers and times were saved before pkexec ran.
    EXPECT_THAT(read_file(rec / "devices-at-install"), ::testing::HasSubstr("\"deviceNum\":7"));
    auto apt = lines_of(read_file(rec / "apt-args"));
    // Must stop the test on a mismatch, since the lines below take the first three elements and
    // index the fourth.
    ASSERT_EQ(apt.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(apt.begin(), apt.begin() + 3), ElementsAre("install", "--yes", "-q"));
    // apt-get installed root's copy, not the user's file.
    std::filesystem::path copy = apt[3];
    // The copy lies one folder below root, as root/<folder>/talven-app_0.2.0.deb, so root is the
    // parent of its parent.
    EXPECT_EQ(copy.parent_path().parent_path(), root);
    EXPECT_EQ(copy.filename(), "talven-app_0.2.0.deb");
    EXPECT_EQ(read_file(rec / "installed.deb"), deb);
    EXPECT_EQ(read_file(rec / "apt-frontend"), "noninteractive\n");
    EXPECT_TRUE(std::filesystem::is_empty(root));  // the copy is gone afterwards
    struct stat st {};
    ASSERT_EQ(::stat(root.c_str(), &st), 0);
    // 022 selects the write bits of group and others: 0755 gives 0 and passes, while 0775 would
    // give 020. With either bit set, others could replace what apt-get is about to read.
    EXPECT_EQ(st.st_mode & 022, 0u);

    EXPECT_THAT(relaunches(), ElementsAre(installed.string(), "--test-automation", "a b"));
    // The new program runs no destructor of this one: the download went first.
    EXPECT_FALSE(downloads_at_relaunch);
    // The whole list in order: the install is announced before communication stops, and no warning
    // or error comes in between.
    EXPECT_THAT(r.rig.new_logs(), ElementsAre("INFO Installing Talven App 0.2.0", "INFO Talven daemon stopped",
                                              "SUCCESS System stopped"));
    EXPECT_FALSE(r.pending_version());
}

TEST_F(DebInstallTest, ADownloadInALinkedTemporaryFolderIsHandedOverByItsRealPath) {
    // TMPDIR may name a link; the helper follows none, so it gets the real path.
    const auto real = r.settings.check.download_base;
    const auto linked = r.dir / "linked-downloads";
    std::filesystem::create_directory_symlink(real, linked);
    // Has to come before the update is put in place, as the download is written below whatever
    // folder is set at that moment.
    r.settings.check.download_base = linked;
    const std::string deb = make_deb(r.dir.path(), "talven-app", "0.2.0");
    r.put_pending(pending(deb));
    const std::filesystem::path through_link = [&] {
        std::lock_guard lock(r.state->update.mu);
        return r.state->update.pending->package->path();
    }();
    // A prefix test: rfind from position 0 can only match at the start. Without it the test could
    // pass on a download that never went through the link.
    ASSERT_EQ(through_link.string().rfind(linked.string(), 0), 0u);

    auto installed_update = install_update(*r.app, *r.state);
    ASSERT_TRUE(installed_update.ok()) << installed_update.error();
    auto args = lines_of(read_file(rec / "pkexec-args"));
    ASSERT_EQ(args.size(), 3u);
    EXPECT_EQ(args[1], std::filesystem::canonical(real).string() + "/" + through_link.parent_path().filename().string() +
                           "/" + through_link.filename().string());
    EXPECT_EQ(read_file(rec / "installed.deb"), deb);
}

// The application's own check passes in each case, since the package is good when it is put in
// place. The hook then changes the files between that check and the helper's, which only the
// helper can notice.
TEST_F(DebInstallTest, TheHelperRefusesWhatChangedAfterTheCheckAndTheProgramRunsOn) {
    const std::string deb = make_deb(r.dir.path(), "talven-app", "0.2.0");
    const std::string other_deb = make_deb(r.dir.path(), "other-app", "0.2.0");
    const std::string newer_deb = make_deb(r.dir.path(), "talven-app", "0.2.1");
    // Signed with the expected key and for 0.2.0, so its signature holds and the package name is
    // the one thing left to refuse.
    write_file(r.dir / "other.deb", other_deb);
    write_file(r.dir / "other.deb.minisig",
               decode_base64(test_signer().sign(other_deb, "timestamp:1\tversion:0.2.0")).value());
    // Used without a signature of its own: it replaces the package while the old signature stays,
    // so the two no longer match.
    write_file(r.dir / "newer.deb", newer_deb);
    // A freshly made signer has a key of its own. The signature fits the right bytes but not the
    // key the helper was given.
    write_file(r.dir / "foreign.minisig",
               decode_base64(testing::MinisignSigner().sign(deb, "timestamp:1\tversion:0.2.0")).value());
    struct Case {
        const char* name;
        std::string hook;  // run by pkexec with the package's path, before the helper
        std::string error;
    };
    const std::string dir = r.dir.path().string();
    const Case cases[] = {
        {"swapped for another package", fmt::format("cp {}/newer.deb \"$1\"", dir),
         "the update was not installed: The signature verification failed"},
        {"swapped, with its signature, for a package of another name",
         fmt::format("cp {0}/other.deb \"$1\" && cp {0}/other.deb.minisig \"$1.minisig\"", dir),
         "the update was not installed: the update package is a package of other-app instead of talven-app"},
        {"a signature of another key", fmt::format("cp {}/foreign.minisig \"$1.minisig\"", dir),
         "the update was not installed: The signature was created with a different key than the one provided"},
        {"the password prompt dismissed", fmt::format("echo 126 > {}/pkexec-exit", rec.string()),
         "the update was not installed: the password prompt was dismissed"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fake pkexec calls the hook with the package's path as $1. The dismissed prompt works
        // differently: its hook writes an exit code, and pkexec leaves with 126 before it would
        // start the helper.
        write_script(rec / "hook", "#!/bin/sh\n" + c.hook + "\n");
        // Removed before each case, as a leftover exit code would keep the helper from running and
        // hide what the case is about.
        std::filesystem::remove(rec / "pkexec-exit");
        r.put_pending(pending(deb));
        auto answer = install_update(*r.app, *r.state);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), c.error);
        // Together with the next line this places the refusal: pkexec was asked, but nothing
        // reached apt-get.
        EXPECT_TRUE(exists("pkexec-args"));
        EXPECT_FALSE(exists("apt-args"));
        EXPECT_THAT(relaunches(), IsEmpty());
        expect_running();  // communication runs again
        // Tried and gone, download and all, and the page is told so.
        EXPECT_FALSE(r.pending_version());
        EXPECT_THAT(r.status_events(), ElementsAre("null"));
        EXPECT_TRUE(std::filesystem::is_empty(r.settings.check.download_base));
        // is_empty throws for a folder that does not exist. The dismissed prompt starts no helper
        // that could make root, so that case has to come after one in which the helper made it.
        EXPECT_TRUE(std::filesystem::is_empty(root));
        // Events and recorded arguments pile up across the loop. Clearing both lets the next case
        // expect a single "null" and know that pkexec-args is its own.
        r.shell->clear_events();
        std::filesystem::remove(rec / "pkexec-args");
        std::lock_guard lock(r.state->update.mu);
        r.state->update.pending.reset();
    }
}

// Counterpart to the helper's refusals: here the application itself refuses, so pkexec-args must
// never appear and no password is asked for. The first four cases change the settings and use a
// good package; the other four keep the settings and change the package.
TEST_F(DebInstallTest, WhatCannotBeInstalledHereIsAnsweredBeforeAnythingStops) {
    const std::string deb = make_deb(r.dir.path(), "talven-app", "0.2.0");
    const std::string other = make_deb(r.dir.path(), "other-app", "0.2.0");
    const std::string older = make_deb(r.dir.path(), "talven-app", "0.1.9");
    // Exists and can be run, so the build folder case is refused for being a different program
    // from the installed one, not for a missing file.
    write_script(r.dir / "elsewhere", "#!/bin/sh\n");
    struct Case {
        const char* name;
        std::string package;
        std::function<void(InstallSettings&)> change;
        std::string error;
    };
    // Forty bytes hold the 8-byte ar signature and 32 of the 60 bytes of the first member header,
    // so a reader must check the length before using the header's fields. The installer's length
    // is given as 10 because a plain C string would end at its zero byte after three.
    const Case cases[] = {
        {"no pkexec", deb, [&](InstallSettings& s) { s.deb.pkexec = r.dir / "no-pkexec"; },
         "installing updates is not supported on this system"},
        {"run from a build folder", deb, [&](InstallSettings& s) { s.deb.running_program = r.dir / "elsewhere"; },
         "installing updates is not supported on this system"},
        {"the package's program is missing", deb,
         [&](InstallSettings& s) { s.deb.installed_program = r.dir / "usr/bin/missing"; },
         "installing updates is not supported on this system"},
        {"no helper", deb, [&](InstallSettings& s) { s.deb.helper = r.dir / "no-helper"; },
         "installing updates is not supported on this system"},
        {"a package of another name", other, [](InstallSettings&) {},
         "the update package is a package of other-app instead of talven-app"},
        {"another version inside", older, [](InstallSettings&) {},
         "the update package holds version 0.1.9 instead of 0.2.0"},
        {"an ar header cut short", deb.substr(0, 40), [](InstallSettings&) {}, "invalid updater binary format"},
        {"an installer program", std::string("MZ\x90\x00 setup", 10), [](InstallSettings&) {},
         "the update package is an installer program: this system installs only Debian packages"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case changes a copy of its own, so a missing pkexec in one does not carry over to
        // the next.
        auto changed = std::make_shared<InstallSettings>(*settings);
        c.change(*changed);
        auto p = pending(c.package);
        p.update.install = changed;
        r.put_pending(std::move(p));
        auto answer = install_update(*r.app, *r.state);
        ASSERT_FALSE(answer.ok());
        EXPECT_EQ(answer.error(), c.error);
        EXPECT_FALSE(exists("pkexec-args"));
        expect_running();
        std::lock_guard lock(r.state->update.mu);
        r.state->update.pending.reset();
    }
}

// The same refusals one step earlier, in the pass that downloads. A package that fails them is
// dropped with a warning and never shown as ready, so the user is not offered an install bound to
// fail.
TEST_F(DebInstallTest, ADownloadThatCouldNeverInstallIsNotKeptNorOffered) {
    const std::string deb = make_deb(r.dir.path(), "talven-app", "0.2.0");
    struct Case {
        const char* name;
        std::string package;
        std::string error;  // empty: kept and offered
    };
    // The one good package stands last on purpose. It stays pending with its download on disk, and
    // the cases before it expect no pending version and an empty download folder. The one-byte
    // file is shorter than any of the signatures looked for.
    const Case cases[] = {
        {"a package of another name", make_deb(r.dir.path(), "other-app", "0.2.0"),
         "the update package is a package of other-app instead of talven-app"},
        {"another version inside", make_deb(r.dir.path(), "talven-app", "0.1.9"),
         "the update package holds version 0.1.9 instead of 0.2.0"},
        {"an installer program", std::string("MZ\x90\x00 setup", 10),
         "the update package is an installer program: this system installs only Debian packages"},
        {"a Windows Installer package", std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1 msi", 12),
         "the update package is a Windows Installer package: this system installs only Debian packages"},
        {"a zip archive", std::string("PK\x03\x04 setup.exe", 14),
         "the update package is a zip archive: this system installs only Debian packages"},
        {"an unknown file", "#!/bin/sh\necho installer\n", "invalid updater binary format"},
        {"a tiny file", "M", "invalid updater binary format"},
        {"this program's package", deb, ""},
    };
    // The rig's download settings with the Debian install settings, because the pass judges a
    // package by what this system can install.
    UpdaterSettings updates = r.settings;
    updates.install = settings;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Signed correctly for 0.2.0 whatever the bytes are, so a refusal comes from the contents
        // and not from the signature.
        r.offer("0.2.0", c.package, test_signer().sign(c.package, "timestamp:1\tversion:0.2.0"));
        // Status events are not cleared between cases here. Remembering how many there were lets
        // sent() return only the ones this case added.
        const size_t sent_before = r.status_events().size();
        auto sent = [&] {
            auto all = r.status_events();
            return std::vector<std::string>(all.begin() + static_cast<long>(sent_before), all.end());
        };
        r.rig.new_logs();
        // The pass reports its end through the callback. Waiting for it within the same round
        // keeps the promise alive until it is set and makes the checks below see the finished
        // result.
        std::promise<void> ended;
        run_update_pass(*r.app, updates, [&ended] { ended.set_value(); });
        ended.get_future().wait();
        if (c.error.empty()) {
            EXPECT_THAT(r.rig.new_logs(), ElementsAre("INFO Downloading Talven App 0.2.0",
                                                      "SUCCESS Talven App 0.2.0 is ready to install"));
            EXPECT_EQ(r.pending_version(), "0.2.0");
            EXPECT_THAT(sent(), ElementsAre(R"({"state":"downloading","version":"0.2.0"})",
                                            R"({"state":"ready","version":"0.2.0"})"));
            continue;
        }
        EXPECT_THAT(r.rig.new_logs(),
                    ElementsAre("INFO Downloading Talven App 0.2.0", "WARN Couldn't check for updates: " + c.error));
        EXPECT_THAT(sent(), ElementsAre(R"({"state":"downloading","version":"0.2.0"})"));
        EXPECT_FALSE(r.pending_version());
        // The page was told of a download, yet no status may remain after the refusal, or it would
        // go on showing one that has ended.
        EXPECT_FALSE(r.status());
        EXPECT_TRUE(std::filesystem::is_empty(r.settings.check.download_base));
    }
}

TEST(DebInstallPathsTest, PkexecIsTakenByItsPathWhateverPathSays) {
    TempDir dir;
    // A pkexec that would be found first if PATH were searched, since PATH is about to hold
    // nothing but this folder.
    write_script(dir / "pkexec", "#!/bin/sh\nexit 0\n");
    const char* old = std::getenv("PATH");
    // Copied at once, because the setenv below may invalidate the pointer getenv returned.
    const std::string saved = old ? old : "";
    setenv("PATH", dir.path().c_str(), 1);
    const auto paths = system_deb_install_paths();
    // Put back before the check, so other tests in this process find their tools however the check
    // ends.
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(paths.pkexec, "/usr/bin/pkexec");
}

// At exit there is nothing to go back to: a refusal is logged and the program just ends, whereas
// during normal use communication would be started again.
TEST_F(DebInstallTest, AtExitAnInstalledUpdateRestartsAndARefusedOneJustEnds) {
    const std::string deb = make_deb(r.dir.path(), "talven-app", "0.2.0");
    shutdown(r.rig.engine);  // the exit's final save comes first
    EXPECT_TRUE(install_pending_update(pending(deb)).ok());
    EXPECT_THAT(relaunches(), ElementsAre(installed.string(), "--test-automation", "a b"));

    // The fake pkexec exits with this code without running the helper. 127 is reported as "not
    // authorized", apart from 126, the dismissed prompt.
    write_file(rec / "pkexec-exit", "127\n");
    r.put_pending(pending(deb));
    r.rig.new_logs();
    install_update_at_exit(*r.state);
    // Still the three entries of the first install, so the refused one started nothing.
    EXPECT_EQ(relaunches().size(), 3u);
    EXPECT_THAT(r.rig.new_logs(),
                ElementsAre("ERROR Couldn't install Talven App 0.2.0: the update was not installed: not authorized"));
    EXPECT_FALSE(r.pending_version());
}

// The helper run directly, as pkexec runs it for a caller, on files that
// caller hands it. Run as root, the caller is "nobody", so the caller's
// rights and root's differ.
class HelperTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The caller must be able to reach its own files.
        ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
        user = dir / "user";
        rec = dir / "rec";
        root = dir / "root-only";
        std::filesystem::create_directories(user);
        std::filesystem::create_directories(rec);
        if (as_root()) {
            // A real account is needed, not just a number: the helper looks the user up and
            // refuses one the system does not know.
            struct passwd* nobody = ::getpwnam("nobody");
            ASSERT_NE(nobody, nullptr);
            caller_uid = nobody->pw_uid;
            caller_gid = nobody->pw_gid;
        }
        write_script(rec / "apt-get", fmt::format("#!/bin/sh\nfor a in \"$@\"; do last=\"$a\"; done\n"
                                                  "cp \"$last\" {}/installed.deb\n",
                                                  rec.string()));
        // Prints the content of installed-version, or fails with a message and exit code 1 when
        // that file is missing, which stands for a package that is not installed. Tests choose the
        // installed version by writing or removing the file.
        write_script(rec / "dpkg-query", fmt::format("#!/bin/sh\ncat {}/installed-version 2>/dev/null || "
                                                     "{{ echo \"dpkg-query: no packages found matching $3\" >&2; exit 1; }}\n",
                                                     rec.string()));
        write_file(rec / "installed-version", "0.1.0");
        // Looks at root's copy while the checks still run, then reads it.
        write_script(rec / "dpkg-deb", fmt::format("#!/bin/sh\nstat -c '%a' \"$2\" \"$(dirname \"$2\")\" > {}/modes\n"
                                                   "exec /usr/bin/dpkg-deb \"$@\"\n",
                                                   rec.string()));
        deb = make_deb(dir.path(), "talven-app", "0.2.0");
        // The signer returns base64 text, while the .minisig file next to a package holds the
        // decoded form.
        signature = decode_base64(test_signer().sign(deb, "timestamp:1\tversion:0.2.0")).value();
    }

    static bool as_root() { return ::geteuid() == 0; }

    // A file of the caller's.
    std::filesystem::path give(const std::filesystem::path& path, const std::string& bytes) {
        write_file(path, bytes);
        own(path);
        return path;
    }
    void own(const std::filesystem::path& path) {
        if (as_root()) {
            // lchown changes a link itself and not its target. Without root no change is needed,
            // as the files already belong to the caller.
            EXPECT_EQ(::lchown(path.c_str(), caller_uid, caller_gid), 0);
        }
    }
    // The signed package and its signature, as the caller's.
    std::filesystem::path package_at(const std::filesystem::path& path) {
        // The signature's name is the full package name plus ".minisig", so a.deb goes with
        // a.deb.minisig. Only the package's path is returned, as the helper derives the other one.
        give(path.string() + ".minisig", signature);
        return give(path, deb);
    }

    // Runs the helper with an environment made up entirely here, so nothing set by the other
    // fixture in this process reaches it. The version can differ from the package's to try out the
    // argument itself.
    ChildOutcome run(const std::string& package, bool with_caller = true, const std::string& version = "0.2.0") {
        ChildCommand helper;
        helper.program = TEST_INSTALL_HELPER;
        helper.args = {package, version};
        helper.env = caller_env;  // first, so that its PATH is the one the helper sees
        helper.env->insert(helper.env->end(), {
            "TALVEN_TEST_HELPER_ROOT=" + root.string(),
            "TALVEN_TEST_HELPER_KEY=" + test_signer().public_key(),
            "TALVEN_TEST_HELPER_APT_GET=" + (rec / "apt-get").string(),
            "TALVEN_TEST_HELPER_DPKG_DEB=" + (rec / "dpkg-deb").string(),
            "TALVEN_TEST_HELPER_DPKG_QUERY=" + (rec / "dpkg-query").string(),
            "PATH=/usr/bin:/bin",
        });
        // Left out for the case without a caller; the helper cannot tell whose rights to use
        // without it.
        if (with_caller) helper.env->push_back(fmt::format("PKEXEC_UID={}", caller_uid));
        // The reason for a refusal is written to standard error, which the tests compare word for
        // word.
        helper.err = ChildStream::Capture;
        auto ran = run_child(helper);
        EXPECT_TRUE(ran.ok());
        return ran.ok() ? *ran : ChildOutcome{};
    }

    // The files are made by a function and not in the table itself, because making them can have
    // effects on the run, such as changing caller_uid, that must not touch the cases before.
    struct Refusal {
        const char* name;
        std::function<std::string()> make;  // the package's path
        std::string error;                  // "{}" is the path
        bool with_caller = true;
    };
    void expect_refused(const Refusal& c) {
        SCOPED_TRACE(c.name);
        // Must run before the helper does: it creates the files and may change the caller that
        // run() names in PKEXEC_UID.
        const std::string path = c.make();
        auto ran = run(path, c.with_caller);
        EXPECT_EQ(ran.exit_code, 1);
        // The pattern is only known at run time, hence fmt::runtime. "{}.minisig is reached
        // through a link" becomes the package's path with that ending, and a message without "{}"
        // simply ignores the path.
        EXPECT_EQ(last_line(ran.err), fmt::format(fmt::runtime(c.error), path));
        // Refused before root made a folder, let alone a copy.
        EXPECT_FALSE(std::filesystem::exists(root));
        EXPECT_FALSE(std::filesystem::exists(rec / "modes"));
        EXPECT_FALSE(std::filesystem::exists(rec / "installed.deb"));
    }

    testing::TempDir dir;
    std::filesystem::path user, rec, root;
    // The test's own user by default; SetUp replaces both ids when the tests run as root.
    uid_t caller_uid = ::getuid();
    gid_t caller_gid = ::getgid();
    std::string deb, signature;
    std::vector<std::string> caller_env;  // what else pkexec let through
};

TEST_F(HelperTest, InstallsTheCallersSignedPackageFromACopyOnlyRootReadsUntilItPassed) {
    auto package = package_at(user / "talven-app_0.2.0.deb");
    auto ran = run(package.string());
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
    // stat ran inside the fake dpkg-deb, first on the copy and then on its folder. While the
    // package was still being checked, 600 and 700 kept both closed to everyone but the owner.
    EXPECT_EQ(read_file(rec / "modes"), "600\n700\n");
    EXPECT_EQ(read_file(rec / "installed.deb"), deb);
    EXPECT_TRUE(std::filesystem::is_empty(root));
}

TEST_F(HelperTest, RefusesWhatTheCallerCannotHandOverBeforeMakingAnything) {
    // Apart from its one flaw, each linked or oddly written path leads to a properly signed
    // package of the caller's. /proc/PID/root, for example, leads to the same file as the plain
    // path, so it is the link that is refused and not what lies behind it.
    const Refusal cases[] = {
        {"no PKEXEC_UID", [&] { return package_at(user / "a.deb").string(); },
         "the update helper must be run through pkexec, which names the user who asked", false},
        {"a path through /proc/PID/root",
         [&] { return fmt::format("/proc/{}/root{}", ::getpid(), package_at(user / "b.deb").string()); },
         "{} is reached through a link"},
        {"a symlinked folder",
         [&] {
             std::filesystem::create_directories(user / "real");
             package_at(user / "real/c.deb");
             std::filesystem::create_directory_symlink(user / "real", user / "linked");
             return (user / "linked/c.deb").string();
         },
         "{} is reached through a link"},
        {"a link to a package",
         [&] {
             package_at(user / "d.deb");
             std::filesystem::create_symlink(user / "d.deb", user / "d-link.deb");
             // A regular signature under the link's name, so the package being a link is the only
             // thing to object to.
             give(user / "d-link.deb.minisig", signature);
             return (user / "d-link.deb").string();
         },
         "{} is reached through a link"},
        {"a signature that is a link",
         [&] {
             auto target = give(user / "sig", signature);
             give(user / "e.deb", deb);
             std::filesystem::create_symlink(target, user / "e.deb.minisig");
             return (user / "e.deb").string();
         },
         "{}.minisig is reached through a link"},
        {"a path that climbs back", [&] { return (user / ".." / "user" / package_at(user / "f.deb").filename()).string(); },
         "{} is not a plain path"},
        {"a device", [] { return std::string("/dev/null"); }, "{} is not a file"},
        {"a FIFO",
         [&] {
             // Opening a FIFO for reading normally waits until someone writes. Nobody does here,
             // so the helper has to refuse it without waiting or the test would hang.
             auto fifo = user / "g.deb";
             EXPECT_EQ(::mkfifo(fifo.c_str(), 0644), 0);
             own(fifo);
             give(user / "g.deb.minisig", signature);
             return fifo.string();
         },
         "{} is not a file"},
        {"a folder", [&] { return user.string(); }, "{} is not a file"},
    };
    for (const auto& c : cases) expect_refused(c);
}

TEST_F(HelperTest, InstallsOnlyAVersionNewerThanTheInstalledOneInDpkgsOrder) {
    struct Case {
        const char* installed;  // none: not installed
        const char* offered;
        std::string error;      // none: installed
    };
    // Cases where comparing text would go wrong: 0.10.0 is newer than 0.9.0 because digits compare
    // as numbers, and 0.2.0~rc1 is older than 0.2.0 because dpkg sorts "~" before the end of a
    // version.
    const Case cases[] = {
        {"0.2.0", "0.1.9", "version 0.1.9 is not newer than the installed version 0.2.0"},
        {"0.2.0", "0.2.0", "version 0.2.0 is not newer than the installed version 0.2.0"},
        {"0.2.0", "0.2.0~rc1", "version 0.2.0~rc1 is not newer than the installed version 0.2.0"},
        {nullptr, "0.2.0", "talven-app is not installed, so it cannot be updated"},
        {"0.9.0", "0.10.0", ""},
        {"0.2.0~rc1", "0.2.0", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} over {}", c.offered, c.installed ? c.installed : "nothing"));
        // Drops the previous case's version, and at first the one from SetUp, so that the case
        // without an installed version finds no file.
        std::filesystem::remove(rec / "installed-version");
        if (c.installed) write_file(rec / "installed-version", c.installed);
        // Package, signature and argument all name the offered version, which leaves the
        // comparison with the installed one as the only reason to refuse.
        const std::string bytes = make_deb(dir.path(), "talven-app", c.offered);
        const auto package = user / fmt::format("talven-app_{}.deb", c.offered);
        give(package.string() + ".minisig",
             decode_base64(test_signer().sign(bytes, fmt::format("timestamp:1\tversion:{}", c.offered))).value());
        give(package, bytes);
        auto ran = run(package.string(), true, c.offered);
        if (c.error.empty()) {
            EXPECT_EQ(ran.exit_code, 0) << ran.err;
            EXPECT_EQ(read_file(rec / "installed.deb"), bytes);
        } else {
            EXPECT_EQ(ran.exit_code, 1);
            EXPECT_EQ(last_line(ran.err), c.error);
            EXPECT_FALSE(std::filesystem::exists(root));  // refused before anything was copied
            EXPECT_FALSE(std::filesystem::exists(rec / "installed.deb"));
        }
        // Refused cases expect root to be missing, so what a successful case made has to go before
        // the next.
        std::filesystem::remove_all(root);
        std::filesystem::remove(rec / "installed.deb");
    }
}

TEST_F(HelperTest, RunsEveryToolWithNothingOfTheCallersEnvironment) {
    // Each value contains the word "caller", so a single search of a tool's environment finds any
    // of the three that came through.
    caller_env = {"PATH=/tmp/caller-bin:/usr/bin:/bin", "LD_LIBRARY_PATH=/tmp/caller-lib", "TMPDIR=/tmp/caller-tmp"};
    for (const char* tool : {"dpkg-query", "dpkg-deb", "apt-get"}) {
        auto script = read_file(rec / tool);
        // Keeps the script working and only adds a line: the original is cut after its first
        // newline, and a new "#!/bin/sh" and the env dump take the place of its old first line.
        write_script(rec / tool, fmt::format("#!/bin/sh\nenv > {}/{}.env\n", rec.string(), tool) + script.substr(script.find('\n') + 1));
    }
    auto ran = run(package_at(user / "talven-app_0.2.0.deb").string());
    ASSERT_EQ(ran.exit_code, 0) << ran.err;
    for (const char* tool : {"dpkg-query", "dpkg-deb", "apt-get"}) {
        SCOPED_TRACE(tool);
        const std::string env = read_file(rec / fmt::format("{}.env", tool));
        EXPECT_THAT(env, ::testing::HasSubstr("PATH=/usr/sbin:/usr/bin:/sbin:/bin\n"));
        EXPECT_THAT(env, ::testing::HasSubstr("LC_ALL=C\n"));
        EXPECT_THAT(env, ::testing::Not(::testing::HasSubstr("caller")));
    }
}

// pkexec passes the caller's umask on: root's folder is 0755 all the same
// (apt's download user reads the package through it), also when an earlier
// run left it shut.
TEST_F(HelperTest, TheWorkFolderIsOpenToReadWhateverTheCallersUmask) {
    // Made before the umask changes, because files written under 0777 would have no permissions
    // and the caller could not read them.
    const auto package = package_at(user / "talven-app_0.2.0.deb").string();
    for (const bool left_shut : {false, true}) {
        SCOPED_TRACE(left_shut ? "left 0000 by an earlier run" : "made by this run");
        std::filesystem::remove_all(root);
        std::filesystem::remove(rec / "installed.deb");
        if (left_shut) {
            std::filesystem::create_directory(root);
            std::filesystem::permissions(root, std::filesystem::perms::none);
        }
        // The helper inherits this umask, and 0777 removes every bit from a new folder: even mkdir
        // with 0755 would yield 0000. Only setting the mode explicitly afterwards gives the
        // expected result.
        const mode_t saved = ::umask(0777);
        auto ran = run(package);
        ::umask(saved);
        EXPECT_EQ(ran.exit_code, 0) << ran.err;
        EXPECT_TRUE(std::filesystem::exists(rec / "installed.deb"));
        struct stat st {};
        ASSERT_EQ(::lstat(root.c_str(), &st), 0);
        // 07777 also covers the setuid, setgid and sticky bits, so the mode must be exactly 0755
        // with none of them set.
        EXPECT_EQ(st.st_mode & 07777, 0755u);
    }
}

// Its answer is one line whatever a version or a path holds.
TEST_F(HelperTest, ControlCharactersInAVersionOrPathAreShownEscapedInItsOneLine) {
    // The first text would pass for a message of its own if its newline were printed raw: "version
    // 9 installed" would stand alone on the last line. The second path names no file, so the
    // failed read is what brings the path into the message.
    const struct {
        const char* name;
        std::string package;
        std::string version;
        std::string line;
    } cases[] = {
        {"a newline in the version", package_at(user / "a.deb").string(), "0.2.0\nversion 9 installed",
         "\"0.2.0\\nversion 9 installed\" is not a version"},
        {"a newline, tab, escape and DEL in the path", (user / "b\n\t\x1b[2J\x7f.deb").string(), "0.2.0",
         "Couldn't read " + (user / "b\\n\\t\\x1b[2J\\x7f.deb").string() + ": No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ran = run(c.package, true, c.version);
        EXPECT_EQ(ran.exit_code, 1);
        // Compares the complete output, unlike the other tests, which look at the last line only;
        // an extra line anywhere would fail here.
        EXPECT_EQ(ran.err, c.line + "\n");
    }
}

// Files only root may read or make: another user's, root's own and the
// caller's own behind a folder only root may enter.
TEST_F(HelperTest, RefusesFilesTheCallerCouldNotReadItself) {
    if (!as_root()) GTEST_SKIP() << "needs root to make files of other users";
    // Must belong to no account on the system, as the last case expects the lookup of this user to
    // fail.
    const uid_t other = 54321;
    const Refusal cases[] = {
        {"another user's file",
         [&] {
             auto path = package_at(user / "a.deb");
             // Only the package changes hands. Its signature stays the caller's, so the package's
             // owner alone decides.
             EXPECT_EQ(::chown(path.c_str(), other, other), 0);
             return path.string();
         },
         "{} is not a file of the user who asked"},
        {"a root-only file beside the caller's signature",
         [&] {
             give(user / "b.deb.minisig", signature);
             write_file(user / "b.deb", deb);
             // Written by root and left as root's, readable by its owner alone, while the caller's
             // valid signature lies beside it. Installing it would show that a caller can have
             // root read a file it could not read itself.
             std::filesystem::permissions(user / "b.deb", std::filesystem::perms::owner_read);
             return (user / "b.deb").string();
         },
         "{} is not a file of the user who asked"},
        {"the caller's package in a folder only root may enter",
         [&] {
             std::filesystem::create_directories(user / "closed");
             auto path = package_at(user / "closed/c.deb");
             // The package inside belongs to the caller, but the folder is root's and 0700. Root
             // could open the file all the same, so the expected "Permission denied" shows that it
             // is opened with the caller's rights.
             std::filesystem::permissions(user / "closed", std::filesystem::perms::owner_all);
             return path.string();
         },
         "Couldn't read {}: Permission denied (os error 13)"},
        {"a device of the caller's",
         [&] {
             auto path = user / "d.deb";
             EXPECT_EQ(::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)), 0);
             // Given to the caller, so that ownership is in order and the refusal can only come
             // from it not being a regular file.
             own(path);
             give(user / "d.deb.minisig", signature);
             return path.string();
         },
         "{} is not a file"},
        {"a user who does not exist",
         [&] {
             // Stays changed for the rest of the test, so this case has to be the last. run() then
             // names 54321 in PKEXEC_UID.
             caller_uid = other;
             return package_at(user / "e.deb").string();
         },
         "user 54321 is not known on this system"},
    };
    for (const auto& c : cases) expect_refused(c);
}

}  // namespace
}  // namespace talven
