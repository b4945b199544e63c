// The engine's control operations: their results, log lines, notifications
// and what they leave in talven_config.json.
#include "engine/engine_control.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <filesystem>
#include <functional>

#include <fmt/format.h>

#include "engine/daemon.h"
#include "engine/flush_worker.h"
#include "engine/received_lines.h"
#include "engine_fixture.h"
#include "fake_modem.h"
#include "platform/private_folder.h"
#include "pty_modem.h"
#include "store/store.h"
#include "store/store_files.h"

namespace talven {
namespace {

using testing::FakeModemRig;
using testing::poll_until;
using ::testing::ElementsAre;

// Each test gets a fresh fixture, so a stopped engine on a fake modem with the port already
// chosen. The tests call a control operation, then compare four things: its result, the log lines
// since the last `new_logs()`, the change in the revision counter, and the settings file on disk.
class EngineControlTest : public ::testing::Test {
protected:
    // Without a selected port, `start_job` would be refused with "Please select a serial port", so
    // the tests that start communication depend on this.
    void SetUp() override {
        rig.configure([](Config& c) { c.selectedPortPath = "fake"; });
    }
    // Reads and parses the file afresh at each call, so a check sees what was saved and not the
    // config in memory. Parsing throws when the text isn't JSON, so use it after something has
    // been saved.
    nlohmann::json config_file() {
        return nlohmann::json::parse(testing::read_file(rig.dir / "talven_config.json"));
    }
    bool config_file_exists() { return std::filesystem::exists(rig.dir / "talven_config.json"); }
    // Writes the flag directly, under the run state lock, so a test can set up either state
    // without the log line and notification that `resume()` makes.
    void set_paused(bool paused) {
        auto lock = lock_run_state(*rig.engine);
        rig.engine->run.paused = paused;
    }
    // Notifications are counted by how far this number moves. Take it just before the operation
    // and compare: `before + 1` means notified once, `before` means not at all.
    uint64_t revision() { return rig.engine->revision.load(); }

    FakeModemRig rig;
};

TEST_F(EngineControlTest, RequestSyncErrorsAndQueuedMessages) {
    // Paused and stopped at once, so the error shows which check comes first: not running wins
    // over paused.
    set_paused(true);
    auto stopped = rig.engine->request_sync(true);
    ASSERT_FALSE(stopped.ok());
    EXPECT_EQ(stopped.error(), "System not running");  // also when paused

    // Only the run flag matters here; without a poll thread nothing can take
    // the request (and log its broadcast) before the logs are read.
    {
        auto lock = lock_run_state(*rig.engine);
        rig.engine->run.running = true;
    }
    // The result is dropped on purpose: it empties the log so that the later exact comparison sees
    // just the lines of the two accepted requests.
    rig.new_logs();
    auto paused = rig.engine->request_sync(false);
    ASSERT_FALSE(paused.ok());
    EXPECT_EQ(paused.error(), "Resume the modem to sync clocks");
    // A refused request must leave nothing behind, or the sync would go out by itself once the
    // modem is resumed.
    EXPECT_FALSE(rig.run().sync_request.has_value());

    set_paused(false);
    const uint64_t before = revision();
    // The second request is made while the first is still waiting, and it is accepted and logged
    // as well. The argument picks the wording: true keeps the original times, false re-sends
    // adjusted ones.
    EXPECT_TRUE(rig.engine->request_sync(true).ok());
    EXPECT_TRUE(rig.engine->request_sync(false).ok());
    EXPECT_THAT(rig.new_logs(), ElementsAre("INFO Time sync queued for the next poll window (keeping original times)",
                                            "INFO Time sync queued for the next poll window (re-sending adjusted times)"));
    EXPECT_EQ(revision(), before);  // queuing is not shown: no notification
}

TEST_F(EngineControlTest, ResumeClearsPauseLogsAndNotifiesEvenWhenNotPaused) {
    for (bool was_paused : {true, false}) {
        set_paused(was_paused);
        // Taken again in each round, because the `resume()` of the round before has already moved
        // the counter.
        const uint64_t before = revision();
        rig.engine->resume();
        EXPECT_FALSE(rig.run().paused);
        EXPECT_THAT(rig.new_logs(), ElementsAre("SUCCESS Modem resumed"));
        EXPECT_EQ(revision(), before + 1);
    }
}

TEST_F(EngineControlTest, SetMaxDevicesClampsAndAlwaysNotifies) {
    struct Case {
        uint32_t n;
        uint32_t stored;
    };
    // The stored value is held within 1 to 99: 0 becomes 1, 150 becomes 99, and 12 and 99 pass
    // unchanged. The order matters: the last case leaves 99 stored, which the check after the loop
    // needs for its "same value" call.
    for (const Case& c : {Case{0, 1}, Case{150, 99}, Case{12, 12}, Case{99, 99}}) {
        const uint64_t before = revision();
        rig.engine->set_max_devices(c.n);
        EXPECT_EQ(get_config(*rig.engine).maxDevices, c.stored) << c.n;
        EXPECT_EQ(config_file()["maxDevices"], c.stored) << c.n;
        EXPECT_EQ(revision(), before + 1) << c.n;
    }
    // The value already stored: no file is written, yet it notifies.
    std::filesystem::remove(rig.dir / "talven_config.json");
    const uint64_t before = revision();
    rig.engine->set_max_devices(99);
    // The file was removed just before, so its absence proves that setting 99 over 99 wrote
    // nothing.
    EXPECT_FALSE(config_file_exists());
    EXPECT_EQ(revision(), before + 1);
}

TEST_F(EngineControlTest, AlwaysOnTopIsSavedWithoutNotifying) {
    const uint64_t before = revision();
    rig.engine->set_always_on_top(true);
    EXPECT_EQ(config_file()["alwaysOnTop"], true);
    // Unlike the device limit and the theme, this setting reaches the file without moving the
    // counter.
    EXPECT_EQ(revision(), before);
}

TEST_F(EngineControlTest, ThemeTakesAnyTextAndNotifies) {
    const uint64_t before = revision();
    rig.engine->set_theme("blue");
    EXPECT_EQ(get_config(*rig.engine).theme, std::optional<std::string>("blue"));
    EXPECT_EQ(config_file()["theme"], "blue");
    EXPECT_EQ(revision(), before + 1);
    std::filesystem::remove(rig.dir / "talven_config.json");
    rig.engine->set_theme("blue");
    EXPECT_FALSE(config_file_exists());
    // Two calls, two notifications, though the second changed nothing and left the removed file
    // missing.
    EXPECT_EQ(revision(), before + 2);
}

TEST_F(EngineControlTest, StartAndStopJobsKeepWasRunning) {
    ASSERT_TRUE(start_job(rig.engine).ok());
    EXPECT_EQ(config_file()["wasRunning"], true);
    rig.new_logs();
    ASSERT_TRUE(stop_job(rig.engine).ok());
    EXPECT_THAT(rig.new_logs(), ElementsAre("INFO Talven daemon stopped", "SUCCESS System stopped"));
    EXPECT_EQ(config_file()["wasRunning"], false);

    // While stopped: only "System stopped", and success.
    rig.configure([](Config& c) { c.wasRunning = true; });
    // `wasRunning` was set to true by hand with nothing running, so the false read below shows
    // that stopping clears it even when there is no daemon to stop.
    ASSERT_TRUE(stop_job(rig.engine).ok());
    EXPECT_THAT(rig.new_logs(), ElementsAre("SUCCESS System stopped"));
    EXPECT_EQ(config_file()["wasRunning"], false);

    rig.configure([](Config& c) { c.selectedPortPath.reset(); });
    auto no_port = start_job(rig.engine);
    ASSERT_FALSE(no_port.ok());
    EXPECT_EQ(no_port.error(), "Please select a serial port");
}

TEST_F(EngineControlTest, SetPortWhileStoppedOnlyChangesSettings) {
    // `manual_after` is the `manualPort` expected when it starts as "COM1". With `manual` set it
    // takes the path given, so "COM8" replaces it and no path erases it; otherwise it stays
    // "COM1".
    struct Case {
        std::optional<std::string> path;
        bool manual;
        std::optional<std::string> manual_after;
        std::vector<std::string> logs;
    };
    const std::vector<Case> cases{
        {"COM7", false, "COM1", {"SUCCESS Selected port: COM7"}},
        {"COM8", true, "COM8", {"SUCCESS Selected port: COM8"}},
        {std::nullopt, false, "COM1", {}},
        {std::nullopt, true, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        // Both values are put back before each round. Otherwise "COM8" from the second case would
        // carry into the third, and `modemNetwork`, cleared by the first, would have nothing left
        // to clear.
        rig.configure([](Config& cfg) {
            cfg.manualPort = "COM1";
            cfg.modemNetwork = 7;
        });
        rig.new_logs();
        const uint64_t before = revision();
        ASSERT_TRUE(set_port_job(rig.engine, c.path, c.manual).ok());
        const Config cfg = get_config(*rig.engine);
        EXPECT_EQ(cfg.selectedPortPath, c.path);
        EXPECT_EQ(cfg.manualPort, c.manual_after);
        EXPECT_FALSE(cfg.modemNetwork.has_value());
        // Choosing no port expects an empty list: the selection line is logged just for a real
        // path.
        EXPECT_EQ(rig.new_logs(), c.logs);
        EXPECT_EQ(revision(), before + 1);
        EXPECT_FALSE(rig.run().running);
    }
    // Checked after all four cases: changing the port while stopped must not even try to open one.
    EXPECT_TRUE(rig.modem->open_attempts_ms().empty());
}

TEST_F(EngineControlTest, SetPortWhileRunningRestartsOnTheSamePort) {
    // Set beforehand so that the check at the end means something: choosing a port clears the
    // network even when the path is the one already in use.
    rig.configure([](Config& c) { c.modemNetwork = 7; });
    ASSERT_TRUE(start_job(rig.engine).ok());
    rig.new_logs();
    ASSERT_TRUE(set_port_job(rig.engine, "fake", false).ok());
    EXPECT_THAT(rig.new_logs(),
                ElementsAre("SUCCESS Selected port: fake", "INFO Talven daemon stopped", "SUCCESS System stopped",
                            "SUCCESS Port fake opened at 9600 baud",
                            "WARN Not connected to a Moxen club: times will be stored here but not synced.",
                            "INFO Talven daemon started"));
    // One open from `start_job` and one from the restart. Choosing the same port is therefore not
    // skipped as "no change".
    EXPECT_EQ(rig.modem->opens(), 2);
    EXPECT_TRUE(rig.run().running);
    EXPECT_FALSE(get_config(*rig.engine).modemNetwork.has_value());
    // The old poll thread must be gone by the time the call returns; two of them would share one
    // modem.
    EXPECT_EQ(testing::threads_named("poll"), 1);
}

TEST_F(EngineControlTest, SetPortWithoutPathWhileRunningStopsAndKeepsWasRunning) {
    ASSERT_TRUE(start_job(rig.engine).ok());
    rig.new_logs();
    ASSERT_TRUE(set_port_job(rig.engine, std::nullopt, false).ok());
    EXPECT_THAT(rig.new_logs(), ElementsAre("INFO Talven daemon stopped", "SUCCESS System stopped"));
    EXPECT_FALSE(rig.run().running);
    // This differs from `stop_job`, which saves false. The next start still won't resume by itself
    // while the saved port is null, since `resume_on_start` needs both.
    EXPECT_EQ(config_file()["wasRunning"], true);
    EXPECT_TRUE(config_file()["selectedPortPath"].is_null());
    EXPECT_EQ(testing::threads_named("poll"), 0);
}

TEST_F(EngineControlTest, SetPortToAMissingPortWhileRunningAnswersTheOpenError) {
    ASSERT_TRUE(start_job(rig.engine).ok());
    // From here an open fails, so the running daemon is stopped for the move and the new port
    // can't be opened. The caller gets the open error, and communication stays stopped instead of
    // going back to the old port.
    rig.modem->set_present(false);
    auto moved = set_port_job(rig.engine, "COM9", true);
    ASSERT_FALSE(moved.ok());
    EXPECT_EQ(moved.error(), "Failed to open port: No such file or directory (os error 2)");
    EXPECT_FALSE(rig.run().running);
}

TEST_F(EngineControlTest, ShutdownStopsKeepsWasRunningSavesAndIsResumedAtNextStart) {
    ASSERT_TRUE(start_job(rig.engine).ok());
    {
        // The device is added straight to the store under its mutex and marked dirty, so there is
        // unsaved data when `shutdown` runs. Finding it in the devices file below proves that the
        // shutdown saved it.
        std::lock_guard lock(rig.engine->store_mu);
        Device d;
        d.deviceNum = 4;
        rig.engine->store.devices.push_back(d);
        rig.engine->store.devices_dirty = true;
    }
    rig.new_logs();
    shutdown(rig.engine);
    EXPECT_THAT(rig.new_logs(), ElementsAre("INFO Talven daemon stopped", "SUCCESS System stopped"));
    EXPECT_TRUE(rig.engine->shutdown_requested.load());
    EXPECT_EQ(config_file()["wasRunning"], true);
    EXPECT_THAT(testing::read_file(rig.dir / "talven_devices.json"), ::testing::HasSubstr("\"deviceNum\":4"));
    EXPECT_EQ(testing::threads_named("poll"), 0);
    // Still usable afterwards.
    rig.engine->set_max_devices(5);
    EXPECT_EQ(config_file()["maxDevices"], 5);

    // The next start of the program finds wasRunning and the saved port.
    FakeModemRig next;
    // Carries over the two settings that decide a resume, read from the first rig's file. The
    // second engine thus starts from what was really saved, and `get` throws if the port was saved
    // as null.
    next.configure([&](Config& c) {
        c.selectedPortPath = config_file()["selectedPortPath"].get<std::string>();
        c.wasRunning = config_file()["wasRunning"].get<bool>();
    });
    resume_on_start(next.engine);
    EXPECT_THAT(next.new_logs(), ElementsAre("INFO Communication was running when the app closed; starting it again",
                                             "SUCCESS Port fake opened at 9600 baud",
                                             "WARN Not connected to a Moxen club: times will be stored here but not synced.",
                                             "INFO Talven daemon started"));
    EXPECT_TRUE(next.run().running);
}

TEST_F(EngineControlTest, FailedResumeAtStartClearsWasRunning) {
    rig.configure([](Config& c) { c.wasRunning = true; });
    rig.modem->set_present(false);
    resume_on_start(rig.engine);
    EXPECT_THAT(rig.new_logs(), ElementsAre("INFO Communication was running when the app closed; starting it again",
                                            "ERROR Failed to open port: No such file or directory (os error 2)"));
    // With the flag cleared, the next start of the program doesn't try the failing port again by
    // itself.
    EXPECT_EQ(config_file()["wasRunning"], false);
    EXPECT_FALSE(rig.run().running);
}

// Once its data folder is gone, a copy takes no more times: they could be
// saved nowhere, and another copy may run on the folder now at that path.
TEST_F(EngineControlTest, NoStartOnceTheDataFolderIsGone) {
    rig.configure([](Config& c) { c.selectedPortPath = "fake"; });
    {
        // Sets the flag that marks the folder as lost, with no folder actually removed, to test
        // the refusal alone.
        std::lock_guard lock(rig.engine->store_mu);
        rig.engine->store.data_dir_lost = true;
    }
    auto started = start_job(rig.engine);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "Close this window and start Talven App again: its data folder is gone");
    EXPECT_FALSE(rig.run().running);
    // The refusal comes before the port is touched, not after a failed or undone open.
    EXPECT_TRUE(rig.modem->open_attempts_ms().empty());
}

// The data folder moved away and made anew while communication runs, with no
// file-system event to tell: whichever save finds it first, this copy stops
// communicating once, says so once, and writes nothing more into either
// folder. The keys' write is where the flush pass finds it only at its second
// look, after the first found the folder still in place.
std::filesystem::path* folder_to_replace = nullptr;
// The renamed folder keeps its files and its identity under ".old", while a new empty folder takes
// the path. A check that the path exists would still succeed; just the identity tells them apart.
void replace_folder(const std::filesystem::path& data) {
    std::filesystem::rename(data, data.string() + ".old");
    std::filesystem::create_directory(data);
}

// A plain `TEST`, because each case builds its own rig: a folder once lost leaves the engine
// unable to start again.
TEST(ReplacedDataFolder, WhicheverSaveFindsItFirstCommunicationStopsOnceAndSaysSo) {
    using Save = std::function<void(FakeModemRig&)>;
    struct Case {
        const char* name;
        Save save;
        bool during_the_keys_write = false;
    };
    const Case cases[] = {
        {"a settings change", [](auto& r) { r.engine->set_max_devices(5); }},
        {"a port change", [](auto& r) { (void)set_port_job(r.engine, "other", false); }},
        {"a sync confirmation", [](auto& r) { handle_line(*r.engine, testing::framed("SY-1:-0:00:00.03")); }},
        // On the line's own thread, which stopping joins: the flush pass
        // that follows acts on what its save found.
        {"a sync confirmed over the radio",
         [](auto& r) {
             // The sync is requested after the folder was replaced and goes out through the
             // running poll thread. `lastClockSync` being filled in shows that the confirmation
             // has arrived, so the flush pass can't run too early.
             r.modem->add_timer(1, testing::FakeTimer{});
             ASSERT_TRUE(r.engine->request_sync(true).ok());
             ASSERT_TRUE(poll_until([&] { return get_config(*r.engine).lastClockSync.has_value(); }, 10000));
             flush_pass(*r.engine);
         }},
        {"the close's save", [](auto& r) { (void)save_before_close(r.engine); }},
        {"the shutdown's save", [](auto& r) { shutdown(r.engine); }},
        {"the flush pass", [](auto& r) { flush_pass(*r.engine); }},
        {"the flush pass after the keys", [](auto& r) { flush_pass(*r.engine); }, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FakeModemRig rig;
        std::filesystem::path data = rig.dir / "data";
        std::filesystem::create_directory(data);
        {
            // The store is moved to a subfolder so that it can be renamed while the rig's own
            // folder stays. Path and identity are set together, with the original still in place,
            // as the later comparison needs the identity from before the swap.
            std::lock_guard lock(rig.engine->store_mu);
            rig.engine->store.data_dir = data;
            rig.engine->store.data_dir_identity = folder_identity(data);
        }
        // `maxDevices` is 2 so that the first case's change to 5 is a real one; setting the stored
        // value again writes no file and would never find the folder replaced.
        rig.configure([](Config& cfg) {
            cfg.selectedPortPath = "fake";
            cfg.maxDevices = 2;
        });
        ASSERT_TRUE(start_job(rig.engine).ok());
        // Starting has saved the settings, with `wasRunning` true. This text is the reference for
        // proving that the moved folder was not written to afterwards.
        const std::string settings_before = testing::read_file(data / "talven_config.json");
        if (c.during_the_keys_write) {
            {
                // Gives the flush pass a keys file to write and a devices save to follow it. The
                // lock ends with this block, so this thread doesn't hold it when the save runs.
                std::lock_guard lock(rig.engine->store_mu);
                rig.engine->store.record_keys.purged().add({{1, 1717192800000000, "7"}});
                purged_keys_changed(rig.engine->store);
                rig.engine->store.devices_dirty = true;  // saved after the keys
            }
            folder_to_replace = &data;
            set_saved_file_hook([](const char* name) {
                if (std::string_view(name) != "talven_purged.json" || !folder_to_replace) return;
                // The pointer is cleared as it is used, so a later write of the keys file leaves
                // the folder alone. A second swap would fail, because the ".old" folder already
                // exists with files in it.
                replace_folder(*std::exchange(folder_to_replace, nullptr));
            });
        } else {
            replace_folder(data);
        }
        rig.new_logs();

        c.save(rig);
        // Removed before the extra passes, so that the hook can't act in them or in the next case.
        set_saved_file_hook(nullptr);
        EXPECT_FALSE(rig.run().running);
        // Several passes also give the engine the chance to report the loss again, which the
        // counts below would catch.
        for (int i = 0; i < 3; ++i) flush_pass(*rig.engine);  // logs what the save queued

        EXPECT_FALSE(rig.run().running);
        const auto logs = rig.new_logs();
        // Other lines are allowed, since the cases log different things, but each of these two
        // must appear exactly once: 0 means the loss went unsaid, 2 that two saves both reported
        // it.
        for (const std::string& line :
             {fmt::format("ERROR The data folder {} was removed or replaced while Talven App ran: nothing more is "
                          "saved in it",
                          data.string()),
              fmt::format("ERROR Communication stopped: close this window and start Talven App again to go on with "
                          "the folder now at {}",
                          data.string())})
            EXPECT_EQ(std::count(logs.begin(), logs.end(), line), 1) << line << "\n" << ::testing::PrintToString(logs);
        // This is the value in memory. The file in the moved folder still says what it did before,
        // because the change may not be written to either folder.
        EXPECT_FALSE(get_config(*rig.engine).wasRunning);
        EXPECT_TRUE(std::filesystem::is_empty(data));
        EXPECT_EQ(testing::read_file(rig.dir / "data.old" / "talven_config.json"), settings_before);
        EXPECT_FALSE(start_job(rig.engine).ok());  // and stays stopped
    }
}

// A start asked to sync the clocks first broadcasts the sync before it polls
// any timer; one not asked polls at once, as before.
TEST_F(EngineControlTest, ResumeAtStartSyncsTheClocksBeforeTheFirstPollWhenAsked) {
    // A new rig for each round, so that `frames()` starts empty and index 0 is really the first
    // frame sent.
    for (bool sync_first : {true, false}) {
        FakeModemRig fresh;
        fresh.configure([](Config& c) {
            c.selectedPortPath = "fake";
            c.wasRunning = true;
        });
        resume_on_start(fresh.engine, sync_first);
        // Two frames are needed because the poll is expected at index 1 when a sync goes first.
        // Stopping before the list is read keeps more polls from being added to it.
        ASSERT_TRUE(fresh.wait_frames(2)) << sync_first;
        stop_daemon(*fresh.engine);
        const auto frames = fresh.modem->frames();
        // `rfind` with position 0 is a "starts with" test. With `sync_first` the frames are a sync
        // and then "TK 1 1"; without it "TK 1 1" is already frame 0.
        EXPECT_EQ(frames[0].payload.rfind("SY ", 0) == 0, sync_first) << frames[0].payload;
        EXPECT_EQ(frames[sync_first ? 1 : 0].payload, "TK 1 1");
        EXPECT_EQ(fresh.logged("INFO Time sync queued for the next poll window (keeping original times)"), sync_first);
        // Empty in both rounds: the request was taken by the broadcast, or never made.
        EXPECT_FALSE(fresh.run().sync_request.has_value());
    }
}

TEST_F(EngineControlTest, ResumeAtStartNeedsWasRunningAndAPort) {
    struct Case {
        bool was_running;
        std::optional<std::string> port;
    };
    // Each case lacks one of the two conditions. Neither may log a line, not even the "starting it
    // again" one, so a normal first start stays silent.
    for (const Case& c : {Case{false, "fake"}, Case{true, std::nullopt}}) {
        rig.configure([&](Config& cfg) {
            cfg.wasRunning = c.was_running;
            cfg.selectedPortPath = c.port;
        });
        resume_on_start(rig.engine);
        EXPECT_TRUE(rig.new_logs().empty());
        EXPECT_FALSE(rig.run().running);
    }
    EXPECT_TRUE(rig.modem->open_attempts_ms().empty());
}

}  // namespace
}  // namespace talven

namespace talven {
namespace {

// The undo of a shutdown whose exit did not happen: the flag clears, the
// workers that ended come back (one of each, never two) and communication
// that ran is started again.
TEST_F(EngineControlTest, UndoShutdownRestartsEndedWorkersAndCommunication) {
    ASSERT_TRUE(start_worker(rig.engine, EngineWorker::Flush).ok());
    ASSERT_TRUE(start_worker(rig.engine, EngineWorker::Upload).ok());
    // Polled, not checked once, because a thread can take a moment to show up under its name.
    ASSERT_TRUE(poll_until([] { return testing::threads_named("flush") == 1 && testing::threads_named("upload") == 1; }));
    ASSERT_TRUE(start_job(rig.engine).ok());

    shutdown(rig.engine);
    // Waiting until both threads are gone makes sure that the undo below has to start new ones,
    // and not just clear the flag in time.
    ASSERT_TRUE(poll_until([] { return testing::threads_named("flush") == 0 && testing::threads_named("upload") == 0; }));
    EXPECT_FALSE(rig.run().running);

    // The second argument says whether communication is to be started again: true here, as it ran
    // before the shutdown, and false further down, where it stays stopped.
    ASSERT_TRUE(undo_shutdown(rig.engine, true).ok());
    EXPECT_FALSE(rig.engine->shutdown_requested.load());
    EXPECT_TRUE(rig.run().running);
    EXPECT_EQ(config_file()["wasRunning"], true);
    ASSERT_TRUE(poll_until([] { return testing::threads_named("flush") == 1 && testing::threads_named("upload") == 1; }));

    // Undone before the workers looked: they keep running and none is added.
    shutdown(rig.engine);
    ASSERT_TRUE(undo_shutdown(rig.engine, false).ok());
    EXPECT_FALSE(rig.run().running);
    EXPECT_TRUE(poll_until([] { return testing::threads_named("flush") == 1 && testing::threads_named("upload") == 1; }));
    // The workers are ended here, while the rig they use still exists, and the test fails if they
    // don't end.
    EXPECT_TRUE(testing::end_workers(rig.engine));
}

}  // namespace
}  // namespace talven
