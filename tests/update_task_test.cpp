// The update task against a loopback HTTPS update host: what each pass logs,
// sends as "update-status" and leaves in the update slot.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "shell/update/update_package.h"
#include "shell/update/update_task.h"
#include "shell_fixture.h"
#include "update_rig.h"

namespace talven {
namespace {

using testing::test_signer;
using testing::UpdateRig;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The length is passed explicitly because the literal holds a NUL as its fourth byte, where the
// pointer-only constructor would stop. Four leading bytes plus the 16 characters of " installer
// 0.2.0" make 20; a longer text needs a new count.
const std::string PACKAGE_020 = std::string("MZ\x90\x00 installer 0.2.0", 20);
const std::string PACKAGE_030 = std::string("MZ\x90\x00 installer 0.3.0", 20);
const std::string PACKAGE_015 = std::string("MZ\x90\x00 installer 0.1.5", 20);

class UpdateTaskTest : public ::testing::Test {
protected:
    // Runs one pass and waits for its end.
    void pass() {
        // The callback holds a reference to this local promise, so it has to run before the
        // function returns. The 20 s limit makes a pass that doesn't call back fail here instead
        // of blocking the run.
        std::promise<void> ended;
        run_update_pass(*r.app, r.settings, [&ended] { ended.set_value(); });
        ASSERT_EQ(ended.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
    }
    // Puts the same version in the offer and in the text signed with the package, since a pass
    // refuses a signature made for another version.
    void offer_signed(const std::string& version, const std::string& package) {
        r.offer(version, package, test_signer().sign(package, "timestamp:1\tversion:" + version));
    }

    UpdateRig r;
};

TEST_F(UpdateTaskTest, ANewerReleaseIsDownloadedVerifiedAndReported) {
    // The offer says "v0.2.0", yet the log, events and slot below read "0.2.0": the prefix is
    // dropped before the version is reported.
    offer_signed("v0.2.0", PACKAGE_020);
    r.rig.new_logs();
    pass();
    EXPECT_THAT(r.rig.new_logs(),
                ElementsAre("INFO Downloading Talven App 0.2.0", "SUCCESS Talven App 0.2.0 is ready to install"));
    EXPECT_THAT(r.status_events(), ElementsAre(R"({"state":"downloading","version":"0.2.0"})",
                                               R"({"state":"ready","version":"0.2.0"})"));
    EXPECT_EQ(r.pending_version(), "0.2.0");
    EXPECT_EQ(r.status(), (UpdateStatus{"ready", "0.2.0"}));
    // The slot is shared with the update code, so the package is reached under its mutex.
    std::lock_guard lock(r.state->update.mu);
    EXPECT_EQ(testing::read_file(r.state->update.pending->package->path()), PACKAGE_020);
}

// Covers three ways to have nothing to do: a 204 reply, a release equal to or older than the
// running 0.1.0, and one equal to the version already waiting. Each pass must end after the
// manifest request, without a log line, an event or a download.
TEST_F(UpdateTaskTest, NothingNewStaysSilent) {
    r.rig.new_logs();
    r.stub.reply("/talven-app/latest.json", testing::StubReply::json(204, ""));
    pass();
    for (const char* version : {"0.1.0", "0.0.9"}) {
        offer_signed(version, PACKAGE_020);
        pass();
    }
    // The version already waiting is not fetched again.
    r.put_pending(r.pending("0.2.0", PACKAGE_020));
    offer_signed("0.2.0", PACKAGE_020);
    pass();
    EXPECT_THAT(r.rig.new_logs(), IsEmpty());
    EXPECT_THAT(r.status_events(), IsEmpty());
    EXPECT_EQ(r.stub.count("/pkg/talven.bin"), 0u);
    // One request for the 204, two for the loop and one for the waiting version make four, so the
    // silent passes did ask.
    EXPECT_EQ(r.stub.count("/talven-app/latest.json"), 4u);
}

TEST_F(UpdateTaskTest, ADownloadOfAnotherVersionReplacesTheWaitingOne) {
    r.put_pending(r.pending("0.2.0", PACKAGE_020));
    offer_signed("0.3.0", PACKAGE_030);
    pass();
    EXPECT_EQ(r.pending_version(), "0.3.0");
    // Older than the waiting one but newer than the running one: also taken.
    offer_signed("0.1.5", PACKAGE_015);
    pass();
    EXPECT_EQ(r.pending_version(), "0.1.5");
    EXPECT_EQ(r.status(), (UpdateStatus{"ready", "0.1.5"}));
    EXPECT_EQ(r.status_events().back(), R"({"state":"ready","version":"0.1.5"})");
}

TEST_F(UpdateTaskTest, AFailedDownloadIsLoggedOnceAndTheStatusFollowsWhatStillWaits) {
    r.put_pending(r.pending("0.2.0", PACKAGE_020));
    offer_signed("0.3.0", PACKAGE_030);
    // Set after the offer, so the manifest still announces 0.3.0 and just the package request
    // fails.
    r.stub.reply("/pkg/talven.bin", testing::StubReply::json(404, ""));
    r.rig.new_logs();
    pass();
    EXPECT_THAT(r.rig.new_logs(),
                ElementsAre("INFO Downloading Talven App 0.3.0",
                            "WARN Couldn't check for updates: `Download request failed with status: 404 Not Found`"));
    EXPECT_EQ(r.pending_version(), "0.2.0");
    EXPECT_EQ(r.status(), (UpdateStatus{"ready", "0.2.0"}));
    EXPECT_THAT(r.status_events(), ElementsAre(R"({"state":"downloading","version":"0.3.0"})",
                                               R"({"state":"ready","version":"0.2.0"})"));

    // With nothing waiting, no status is left behind.
    {
        // Package and status are separate fields, so both are cleared. The inner block frees the
        // mutex before the next pass, which works on the same slot.
        std::lock_guard lock(r.state->update.mu);
        r.state->update.pending.reset();
        r.state->update.status.reset();
    }
    // The 404 still stands, so this pass fails too. With no package to fall back on, the status
    // must end empty and not stay at "downloading".
    pass();
    EXPECT_FALSE(r.status());
    EXPECT_FALSE(r.pending_version());
}

TEST_F(UpdateTaskTest, EachFailedPassLogsItsTextOnceAndKeepsNothing) {
    testing::MinisignSigner other;
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string log;
    };
    // The first three cases fail at different checks: the key, the package bytes, then the version
    // in the signed text. In the third, key and bytes match, so just the version comparison can
    // refuse it. The last case fails earlier, at the manifest, which it overrides with a 503.
    const Case cases[] = {
        {"another key", [&] { r.offer("0.2.0", PACKAGE_020, other.sign(PACKAGE_020, "version:0.2.0")); },
         "WARN Couldn't check for updates: The signature was created with a different key than the one provided"},
        {"tampered package",
         [&] { r.offer("0.2.0", PACKAGE_030, test_signer().sign(PACKAGE_020, "version:0.2.0")); },
         "WARN Couldn't check for updates: The signature verification failed"},
        {"signed for another version",
         [&] { r.offer("0.2.0", PACKAGE_020, test_signer().sign(PACKAGE_020, "version:0.3.0")); },
         "WARN Couldn't check for updates: The update was signed for version 0.3.0 but the update endpoint "
         "announced version 0.2.0. The endpoint response may have been tampered with to force installing a "
         "different release."},
        {"server error", [&] { r.stub.reply("/talven-app/latest.json", testing::StubReply::json(503, "")); },
         "WARN Couldn't check for updates: Could not fetch a valid release JSON from the remote"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.arrange();
        r.rig.new_logs();
        pass();
        auto logs = r.rig.new_logs();
        ASSERT_FALSE(logs.empty());
        // The last line is compared because a pass that gets as far as the download logs an INFO
        // line first. The count below then checks that there was a single warning.
        EXPECT_EQ(logs.back(), c.log);
        EXPECT_EQ(std::count_if(logs.begin(), logs.end(), [](const std::string& l) { return l.rfind("WARN", 0) == 0; }),
                  1);
        EXPECT_FALSE(r.pending_version());
    }

    // A manifest over plain http is never asked for.
    UpdaterSettings plain = r.settings;
    // Host, port and path stay the same, so the scheme alone can be the reason for the refusal.
    plain.check.manifest_url = "http://127.0.0.1:" + std::to_string(r.stub.port()) + "/talven-app/latest.json";
    const size_t asked = r.stub.count("/talven-app/latest.json");
    std::promise<void> ended;
    run_update_pass(*r.app, plain, [&] { ended.set_value(); });
    ended.get_future().wait();
    EXPECT_THAT(r.rig.new_logs(), ElementsAre("WARN Couldn't check for updates: The configured updater endpoint must "
                                              "use a secure protocol like `https`."));
    EXPECT_EQ(r.stub.count("/talven-app/latest.json"), asked);
}

TEST_F(UpdateTaskTest, TheTaskChecksAtOnceAndEndsWithTheRuntime) {
    // What a run that replaced itself with the installed program left, and
    // what is not the program's to remove.
    const auto downloads = r.settings.check.download_base;
    // The name has the pattern of an update download and nothing holds the directory, so the task
    // has to remove it with its contents.
    const auto left = downloads / "Talven App-0.1.1-updater-Ab12Cd";
    std::filesystem::create_directories(left);
    testing::write_file(left / "Talven App-0.1.1-package", PACKAGE_015);
    testing::write_file(left / "Talven App-0.1.1-package.minisig", "sig");
    const auto elsewhere = r.dir / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    testing::write_file(elsewhere / "keep", "x");
    // The link's name fits the pattern too, but its target lies outside the download directory.
    // Both the link and "keep" must survive, so the cleanup must not follow it.
    std::filesystem::create_directory_symlink(elsewhere, downloads / "Talven App-0.1.2-updater-Link01");
    std::filesystem::create_directories(downloads / "Talven App notes");
    testing::write_file(downloads / "Talven App-0.1.3-updater-File01", "a file");
    // Another copy's pending download, held while that copy runs.
    auto held = UpdatePackage::create(downloads, "Talven App", "0.1.4");
    ASSERT_TRUE(held.ok()) << held.error();
    ASSERT_TRUE((*held)->append("pending").ok());
    ASSERT_TRUE((*held)->done().ok());

    offer_signed("0.2.0", PACKAGE_020);
    start_update_task(*r.app, r.settings);  // the six-hour pause after it
    // A successful first pass sends two events, "downloading" and "ready", so the cleanup and the
    // slot can be checked after the second.
    ASSERT_TRUE(r.shell->wait_for_events("update-status", 2));
    EXPECT_FALSE(std::filesystem::exists(left));
    EXPECT_TRUE(std::filesystem::is_symlink(downloads / "Talven App-0.1.2-updater-Link01"));
    EXPECT_EQ(testing::read_file(elsewhere / "keep"), "x");
    EXPECT_TRUE(std::filesystem::exists(downloads / "Talven App notes"));
    EXPECT_TRUE(std::filesystem::exists(downloads / "Talven App-0.1.3-updater-File01"));
    EXPECT_EQ((*held)->read_all(100).value(), "pending");
    EXPECT_EQ(r.pending_version(), "0.2.0");
    EXPECT_EQ(r.stub.count("/talven-app/latest.json"), 1u);
    r.app->runtime().stop();  // the pause ends with it; nothing hangs
}

}  // namespace
}  // namespace talven
