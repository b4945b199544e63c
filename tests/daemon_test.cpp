// The polling daemon against scripted timers behind the real Link.
#include "engine/daemon.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "engine/engine_control.h"
#include "engine_fixture.h"
#include "fake_modem.h"
#include "pty_modem.h"

namespace talven {
namespace {

using testing::FakeModemRig;
using testing::FakeTimer;
using testing::poll_until;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// 2024-06-01 14:00:00 in Berlin (summer time, UTC+2).
constexpr int64_t BERLIN_14H_US = testing::FakeClock::DEFAULT_START_US;

// A timer made without a last record is asked from record 1, just like an unknown number.
Device device(uint32_t n, std::optional<uint32_t> last_record = std::nullopt,
              std::optional<std::string> last_time = std::nullopt) {
    Device d;
    d.deviceNum = n;
    d.lastRecord = last_record;
    d.lastTime = std::move(last_time);
    return d;
}

// rfind with position 0 looks at the start of the text only, so this is a test for the prefix. The
// order of sending is kept, and sync broadcasts drop out.
std::vector<std::string> tk_payloads(const std::vector<std::string>& payloads) {
    std::vector<std::string> out;
    for (const auto& p : payloads) {
        if (p.rfind("TK ", 0) == 0) out.push_back(p);
    }
    return out;
}

// Reads the file anew on each call, so it shows what has been saved and not what the engine holds
// in memory.
nlohmann::json config_file(const FakeModemRig& rig) {
    return nlohmann::json::parse(testing::read_file(rig.dir / "talven_config.json"));
}

// ---- the poll list ---------------------------------------------------------

TEST(PollList, KnownTimersInTableOrderThenOneUnknownRotating) {
    // Deliberately not in numeric order: the known timers must come out in the order of the table.
    const std::vector<uint32_t> known{3, 1};
    struct Case {
        uint64_t cycle;
        std::vector<uint32_t> list;
    };
    // Unknown numbers 2, 4..9: seven of them.
    for (const Case& c : {Case{0, {3, 1, 2}}, Case{1, {3, 1, 4}}, Case{6, {3, 1, 9}}, Case{7, {3, 1, 2}}}) {
        // The unknown number is picked by the cycle modulo the count of unknown numbers. With
        // seven of them, cycle 6 takes the last one, 9, and cycle 7 begins again at 2.
        EXPECT_EQ(poll_list(known, effective_max_devices(std::nullopt), c.cycle), c.list) << "cycle " << c.cycle;
    }
}

// The setting is held to 1 to 99, with 9 when it is absent. The range limits the search for
// unknown timers only.
TEST(PollList, RangeLimits) {
    EXPECT_EQ(effective_max_devices(std::nullopt), 9u);
    EXPECT_EQ(effective_max_devices(0), 1u);
    EXPECT_EQ(effective_max_devices(250), 99u);
    EXPECT_EQ(effective_max_devices(99), 99u);

    EXPECT_EQ(poll_list({}, effective_max_devices(0), 5), (std::vector<uint32_t>{1}));
    // With nothing known, all 99 numbers are in the rotation: cycle 98 reaches the last one and
    // cycle 99 wraps round to 1.
    EXPECT_EQ(poll_list({}, effective_max_devices(250), 98), (std::vector<uint32_t>{99}));
    EXPECT_EQ(poll_list({}, effective_max_devices(250), 99), (std::vector<uint32_t>{1}));
    // A known timer above the range is still polled.
    EXPECT_EQ(poll_list({120}, 2, 1), (std::vector<uint32_t>{120, 2}));
    // Everything known: only the known timers.
    EXPECT_EQ(poll_list({2, 1, 3}, 3, 4), (std::vector<uint32_t>{2, 1, 3}));
}

TEST(PollList, NextUnknownDeviceWalksTheGapsAscending) {
    const std::vector<uint32_t> known{5, 2, 3};
    std::vector<uint32_t> seen;
    // Each call returns the smallest unknown number above the one passed in, so 0 starts the walk.
    // It goes from 0 to 1, over 2 and 3 to 4, over 5 to 6, and then gets no value, because the
    // function itself does not wrap round.
    for (auto n = next_unknown_device(known, 6, 0); n; n = next_unknown_device(known, 6, *n)) seen.push_back(*n);
    EXPECT_EQ(seen, (std::vector<uint32_t>{1, 4, 6}));
    EXPECT_EQ(next_unknown_device({1}, 1, 0), std::nullopt);
}

// ---- battery warnings ------------------------------------------------------

TEST(BatteryExpiry, ClearsOnlyWarningsOfNinetySecondsOrMore) {
    const int64_t now = 1'000'000'000;
    RunState run;
    // The first entry of a pair is the main battery, the second the auxiliary one. They expire
    // separately: 89,999 ms is still kept while exactly 90,000 ms is cleared.
    run.battery_warnings[4] = {now - 89'999, now - 90'000};
    run.battery_warnings[6] = {now - 90'000, std::nullopt};
    run.battery_warnings[8] = {std::nullopt, now + 5'000};  // in the future
    auto cleared = clear_stale_battery_warnings(run, now);
    // Sorted so that the check does not depend on the order in which the timers are visited.
    std::sort(cleared.begin(), cleared.end());
    EXPECT_THAT(cleared, ElementsAre("Talven #4: auxiliary battery warning cleared", "Talven #6: battery warning cleared"));
    EXPECT_EQ(run.battery_warnings[4][0], now - 89'999);
    EXPECT_EQ(run.battery_warnings[4][1], std::nullopt);
    EXPECT_EQ(run.battery_warnings[6][0], std::nullopt);
    EXPECT_EQ(run.battery_warnings[8][1], now + 5'000);
}

// ---- clock-sync timing -----------------------------------------------------

TEST(SyncPlan, TargetIsTheTenMillisecondMarkFifteenToTwentyFiveAhead) {
    auto berlin = Zone::named("Europe/Berlin").value();
    // Local 14:03:07.987000: target 14:03:08.010, sleep until .995, spin
    // until .997, carry 14:03:08.02.
    const int64_t t1 = BERLIN_14H_US + (3 * 60 + 7) * 1'000'000LL + 987'000;
    // Everything is counted back from the target: the sleep ends 15 ms before it and the write is
    // due 13 ms before it. For the target .010 this gives .995 and .997.
    const SyncPlan plan = plan_sync(t1);
    EXPECT_EQ(plan.target_us, BERLIN_14H_US + (3 * 60 + 8) * 1'000'000LL + 10'000);
    EXPECT_EQ(plan.sleep_until_us, t1 + 8'000);
    EXPECT_EQ(plan.write_at_us, t1 + 10'000);
    // The text is 10 ms later than the target, so a target of 08.010 is sent as 08.02.
    EXPECT_EQ(sync_broadcast_text(*berlin, plan.target_us), "14:03:08.02");

    struct Case {
        int64_t offset_us;  // of t1 past a 10 ms mark
        int64_t ahead_us;   // J - t1
    };
    // The target is the 10 ms mark nearest to t1 plus 20 ms, with halves rounded up. At an offset
    // of 4,999 it is mark + 20,000, which is 15,001 ahead; one microsecond later it jumps to mark
    // + 30,000, which is 25,000 ahead.
    for (const Case& c : {Case{0, 20'000}, Case{4'999, 15'001}, Case{5'000, 25'000}, Case{9'999, 20'001}}) {
        const int64_t mark = BERLIN_14H_US + 120'000;
        EXPECT_EQ(plan_sync(mark + c.offset_us).target_us - (mark + c.offset_us), c.ahead_us) << c.offset_us;
    }
    // Midnight rolls over in the text.
    EXPECT_EQ(sync_broadcast_text(*berlin, BERLIN_14H_US + 10 * 3600 * 1'000'000LL - 10'000), "00:00:00.00");
}

// ---- the running daemon ----------------------------------------------------

class DaemonTest : public ::testing::Test {
protected:
    // Only the port is chosen here. The daemon is not started, so that each test can first set up
    // its timers, settings and hooks.
    void SetUp() override {
        rig.configure([](Config& c) { c.selectedPortPath = "fake"; });
    }
    // A failed ASSERT leaves this helper but not the test that called it.
    void start() { ASSERT_TRUE(start_daemon(rig.engine).ok()); }
    // Works on the Link of the running daemon, so it can be used only after start().
    void set_busy(bool busy) {
        auto link = rig.daemon_link();
        ASSERT_TRUE(link);
        // Under the writer lock, so a write already under way has finished.
        std::lock_guard lock(link->writer_mu);
        link->busy.store(busy);
    }
    // Sets the flag directly under the run state lock. The tests end a pause through the engine's
    // own resume().
    void set_paused(bool paused) {
        auto lock = lock_run_state(*rig.engine);
        rig.engine->run.paused = paused;
    }
    // The count is a minimum, so the list may be longer. After a timeout the failure is recorded
    // and the list is still returned as it stands.
    std::vector<testing::SentFrame> wait_sy(size_t count = 1) {
        EXPECT_TRUE(poll_until([&] { return sy_frames().size() >= count; }, 5000));
        return sy_frames();
    }
    std::vector<testing::SentFrame> sy_frames() {
        std::vector<testing::SentFrame> out;
        for (auto& f : rig.modem->frames()) {
            if (f.payload.rfind("SY ", 0) == 0) out.push_back(f);
        }
        return out;
    }
    // Compares whole lines, with the level word in front, so a longer line that merely contains
    // the text is not counted.
    size_t count_logs(const std::string& line) {
        auto all = rig.all_logs();
        return static_cast<size_t>(std::count(all.begin(), all.end(), line));
    }

    FakeModemRig rig;
};

// A known timer is asked for its last record again, so 57 gives "TK 3 57". A last record of 0
// gives 1, since the numbering starts there. The third place in each cycle walks the unknown
// numbers 2, 4, 5.
TEST_F(DaemonTest, PollsKnownTimersInTableOrderThenOneUnknownPerCycle) {
    rig.add_device(device(3, 57));
    rig.add_device(device(1, 0));
    start();
    ASSERT_TRUE(rig.wait_frames(9));
    stop_daemon(*rig.engine);
    const auto frames = rig.modem->frames();
    std::vector<std::string> first9;
    for (size_t i = 0; i < 9; ++i) first9.push_back(frames[i].payload);
    EXPECT_THAT(first9, ElementsAre("TK 3 57", "TK 1 1", "TK 2 1", "TK 3 57", "TK 1 1", "TK 4 1", "TK 3 57", "TK 1 1",
                                    "TK 5 1"));
    // 400 ms after each poll; 100 ms more at the end of a cycle.
    EXPECT_EQ((frames[1].at_us - frames[0].at_us) / 1000, 400);
    // Frames 0 to 2 form the first cycle, so the step from frame 2 to frame 3 is the one that
    // crosses its end.
    EXPECT_EQ((frames[3].at_us - frames[2].at_us) / 1000, 500);
    EXPECT_TRUE(rig.modem->garbage().empty());
}

TEST_F(DaemonTest, DiscoveredTimerIsAskedForItsLastStoredRecord) {
    // Two numbers keep the rotation short: timer 2 gets its turn in the second cycle.
    rig.configure([](Config& c) { c.maxDevices = 2; });
    rig.modem->add_timer(2, FakeTimer{{"9:00:00.10", "9:00:01.20"}});
    start();
    // Waits for the second "TK 2 2", so that the answer to the first has come in by then. That
    // answer repeats record 2, which is what the check on the stored records needs.
    ASSERT_TRUE(poll_until([&] {
        auto p = rig.modem->payloads();
        return std::count(p.begin(), p.end(), "TK 2 2") >= 2;
    }, 5000));
    stop_daemon(*rig.engine);
    const auto tk = tk_payloads(rig.modem->payloads());
    // Cycle 0 tries 1, cycle 1 finds 2; from then on 2 is known and polled
    // first for its last record, followed by the one unknown number.
    ASSERT_GE(tk.size(), 4u);
    EXPECT_THAT(std::vector<std::string>(tk.begin(), tk.begin() + 4), ElementsAre("TK 1 1", "TK 2 1", "TK 2 2", "TK 1 1"));
    std::lock_guard lock(rig.engine->store_mu);
    EXPECT_EQ(rig.engine->store.records.size(), 2u);  // the re-sent record is not stored again
    ASSERT_EQ(rig.engine->store.devices.size(), 1u);
    EXPECT_EQ(rig.engine->store.devices[0].lastRecord, 2u);
}

// At 9600 baud a time record takes about 43 ms on the air, so an answer of
// 40 records (1.7 s) outlasts the 400 ms reply wait by far. The radio is one
// channel: no poll goes out while the answer streams, and the next poll of
// the timer asks from the last record received. Timer 2 is silent and
// number 3 is nobody; both are still polled on their turns.
TEST_F(DaemonTest, NoPollWhileAnAnswerStreamsAndSilentTimersKeepTheirTurns) {
    // Timers 1 and 2 are known and 3 is the only unknown number, so every cycle is 1, 2, 3 and the
    // gaps between polls can be predicted.
    rig.configure([](Config& c) { c.maxDevices = 3; });
    std::vector<std::string> times;
    for (int k = 1; k <= 40; ++k) times.push_back(fmt::format("9:00:{:02}.50", k));
    rig.modem->add_timer(1, FakeTimer{times});
    rig.add_device(device(1));
    rig.add_device(device(2));
    rig.pace_answers(43);
    start();
    // Takes a fresh copy of the sent frames on each call, so it serves both for waiting and for
    // the final check.
    const auto polls = [&] {
        std::vector<testing::SentFrame> tk;
        for (auto& f : rig.modem->frames())
            if (f.payload.rfind("TK ", 0) == 0) tk.push_back(f);
        return tk;
    };
    // Five polls are one full cycle and the first two of the next. By then timer 1 has been asked
    // a second time, after its long answer.
    ASSERT_TRUE(poll_until([&] { return polls().size() >= 5; }, 10'000));

    // A timer whose memory was cleared numbers again from 1 with new times:
    // its "AK" for record 40 clears the position, and it is asked from 1.
    const std::vector<std::string> renumbered = {"11:00:01.25", "11:00:02.25", "11:00:03.25"};
    rig.modem->add_timer(1, FakeTimer{renumbered});
    // 43 is the 40 old records plus the 3 new ones. The position of 3 shows that the daemon
    // follows the new numbering and has not stayed at 40.
    ASSERT_TRUE(poll_until([&] {
        std::lock_guard lock(rig.engine->store_mu);
        return rig.engine->store.records.size() == 43 && rig.engine->store.devices[0].lastRecord == 3u;
    }, 10'000));
    stop_daemon(*rig.engine);

    const auto tk = polls();
    ASSERT_GE(tk.size(), 5u);
    std::vector<std::string> first5;
    for (size_t i = 0; i < 5; ++i) first5.push_back(tk[i].payload);
    EXPECT_THAT(first5, ElementsAre("TK 1 1", "TK 2 1", "TK 3 1", "TK 1 40", "TK 2 1"));
    const auto ms = [&](size_t i, size_t j) { return (tk[j].at_us - tk[i].at_us) / 1000; };
    // 40 lines of 43 ms, then quiet for 150 ms, counted in 50 ms slices.
    EXPECT_GE(ms(0, 1), 40 * 43);
    // The answer takes 40 * 43 = 1,720 ms. Adding 150 ms of quiet and two slices of 50 ms for the
    // counting gives the upper limit of 1,970 ms.
    EXPECT_LE(ms(0, 1), 40 * 43 + 150 + 2 * 50);
    // A silent timer costs just the normal reply wait; the long answer before it leaves no extra
    // delay behind.
    EXPECT_EQ(ms(1, 2), 400);
    EXPECT_EQ(ms(2, 3), 500);
    // Timer 1's polls, repeats folded: record 1 again only after the "AK".
    std::vector<std::string> timer1;
    // How often "TK 1 40" is repeated depends on when the memory was replaced, so equal neighbours
    // are folded and only the changes are compared.
    for (const auto& f : tk)
        if (f.payload.rfind("TK 1 ", 0) == 0 && (timer1.empty() || timer1.back() != f.payload)) timer1.push_back(f.payload);
    ASSERT_GE(timer1.size(), 3u);
    EXPECT_THAT(std::vector<std::string>(timer1.begin(), timer1.begin() + 3), ElementsAre("TK 1 1", "TK 1 40", "TK 1 1"));

    // Starting again from 1 after the "AK" must not be reported as a gap in the numbers.
    for (const auto& line : rig.all_logs()) EXPECT_EQ(line.find("Unexpected record number"), std::string::npos) << line;
    std::lock_guard lock(rig.engine->store_mu);
    std::vector<uint32_t> numbers;
    for (const Record& r : rig.engine->store.records) numbers.push_back(r.recordNum);
    // Records are expected in order of arrival. Numbers 1 to 3 appear twice, because the new times
    // must not be taken for repeats of the old ones with the same number.
    std::vector<uint32_t> expected;
    for (uint32_t k = 1; k <= 40; ++k) expected.push_back(k);
    for (uint32_t k = 1; k <= 3; ++k) expected.push_back(k);
    EXPECT_EQ(numbers, expected);
}

// An answer that never ends (or noise that keeps the air busy) holds the
// next poll back for at most 10 s from the frame's write.
TEST_F(DaemonTest, QuietAirWaitIsBounded) {
    rig.configure([](Config& c) { c.maxDevices = 2; });
    std::vector<std::string> times;
    // One record per minute from 9:01 to 14:00 keeps all 300 times different. At 43 ms each the
    // answer lasts 12.9 s, longer than the limit of 10 s.
    for (int k = 1; k <= 300; ++k) times.push_back(fmt::format("{}:{:02}:00.50", 9 + k / 60, k % 60));
    rig.modem->add_timer(1, FakeTimer{times});
    rig.add_device(device(1));
    rig.pace_answers(43);
    start();
    ASSERT_TRUE(rig.wait_frames(2, 10'000));
    stop_daemon(*rig.engine);
    const auto frames = rig.modem->frames();
    EXPECT_EQ(frames[0].payload, "TK 1 1");
    EXPECT_EQ(frames[1].payload, "TK 2 1");
    EXPECT_GE((frames[1].at_us - frames[0].at_us) / 1000, 10'000);
    // The wait is checked in slices, so it may overrun the limit by one slice of 50 ms.
    EXPECT_LE((frames[1].at_us - frames[0].at_us) / 1000, 10'050);
}

// On a busy machine the reader can fall behind the air: an answer waits in
// the port's queue long after its last byte came in. The air is not quiet
// while it waits, so no poll goes out over it, and the next poll asks from
// the last record handled rather than again from the first.
TEST_F(DaemonTest, NoPollWhileAnAnswerWaitsUnreadInThePortsQueue) {
    rig.configure([](Config& c) { c.maxDevices = 2; });
    rig.modem->add_timer(1, FakeTimer{{"9:00:01.50", "9:00:02.50", "9:00:03.50"}});
    rig.add_device(device(1));
    // Set before the start, so that not even the beginning of the first answer is read.
    rig.modem->hold_reads(true);
    start();
    ASSERT_TRUE(rig.wait_frames(1));
    rig.let_pass_ms(3000);  // the reply wait and the settle time many times over, within the bound
    EXPECT_EQ(rig.modem->frame_count(), 1u);
    rig.modem->hold_reads(false);
    ASSERT_TRUE(rig.wait_frames(3));
    stop_daemon(*rig.engine);
    const auto tk = tk_payloads(rig.modem->payloads());
    ASSERT_GE(tk.size(), 3u);
    // All three records are handled before timer 1 has its next turn, so its second poll asks from
    // 3. Another "TK 1 1" would mean that the daemon had moved on before reading the answer.
    EXPECT_THAT(std::vector<std::string>(tk.begin(), tk.begin() + 3), ElementsAre("TK 1 1", "TK 2 1", "TK 1 3"));
    std::lock_guard lock(rig.engine->store_mu);
    EXPECT_EQ(rig.engine->store.records.size(), 3u);
}

TEST_F(DaemonTest, NothingIsSentWhilePausedOrBusy) {
    rig.add_device(device(1));
    {
        // Paused before the start, so that no cycle can send a frame or expire the warning first.
        auto lock = lock_run_state(*rig.engine);
        rig.engine->run.paused = true;
        rig.engine->run.battery_warnings[1] = {0, std::nullopt};  // long stale
    }
    start();
    rig.let_pass_ms(2000);
    EXPECT_EQ(rig.modem->frame_count(), 0u);
    // A paused cycle neither expires warnings nor advances the rotation.
    EXPECT_TRUE(rig.run().battery_warnings[1][0].has_value());

    rig.engine->resume();
    ASSERT_TRUE(rig.wait_frames(2));
    const auto first = rig.modem->payloads();
    // Number 2 is the first unknown number. Seeing it here shows that the paused cycles did not
    // move the rotation on.
    EXPECT_THAT(std::vector<std::string>(first.begin(), first.begin() + 2), ElementsAre("TK 1 1", "TK 2 1"));
    ASSERT_TRUE(poll_until([&] { return rig.logged("SUCCESS Talven #1: battery warning cleared"); }));

    set_busy(true);
    // set_busy has waited for the writer lock, so a write under way is already included in this
    // count and any later frame would be a fault.
    const size_t before = rig.modem->frame_count();
    rig.let_pass_ms(2000);
    EXPECT_EQ(rig.modem->frame_count(), before);
    set_busy(false);
    EXPECT_TRUE(rig.wait_frames(before + 1));
}

TEST_F(DaemonTest, NoFrameGoesOutOnceADialogueSetBusyDuringTheSyncSpin) {
    // The hook runs on the thread that sleeps while the test arms it from its own, hence the
    // atomic. Null means not armed.
    std::atomic<Link*> busy_target{nullptr};
    // The only sleeps shorter than a wait slice are the sync's coarse sleep.
    rig.clock->on_sleep = [&](int64_t ms) {
        if (Link* link = busy_target.load(); link && ms < WAIT_SLICE_MS) link->busy.store(true);
    };
    start();
    auto link = rig.daemon_link();
    ASSERT_TRUE(rig.wait_frames(1));
    // Armed only now, so that the first poll runs normally. The next short sleep belongs to the
    // sync: busy is set after the daemon has taken up the request but before it writes, so it has
    // to look at the flag again just before the write.
    busy_target.store(link.get());
    ASSERT_TRUE(rig.engine->request_sync(true).ok());
    ASSERT_TRUE(poll_until([&] { return link->busy.load(); }, 5000));
    const size_t at_busy = rig.modem->frame_count();
    rig.let_pass_ms(1000);
    EXPECT_EQ(rig.modem->frame_count(), at_busy);
    EXPECT_TRUE(sy_frames().empty());
    // The request was not used up: it goes out once the dialogue is over.
    EXPECT_EQ(rig.run().sync_request, std::optional<bool>(true));
    // Disarmed before busy is cleared, or the sleep of the repeated sync would set busy again and
    // the broadcast would never go out.
    busy_target.store(nullptr);
    set_busy(false);
    EXPECT_EQ(wait_sy().size(), 1u);
}

TEST_F(DaemonTest, SyncCarriesLocalTimeOfTargetPlusTenMsWrittenThirteenMsBeforeIt) {
    // The timer holds no records; it is there to answer the broadcast with the confirmation
    // checked below.
    rig.modem->add_timer(1, FakeTimer{});
    start();
    ASSERT_TRUE(rig.wait_frames(1));
    ASSERT_TRUE(rig.engine->request_sync(false).ok());
    const auto sy = wait_sy();
    const int64_t written = sy[0].at_us;
    // Works the target out from the time of writing. A write at .997 plus 13 ms is 1.010, and
    // rounding down to 10 ms removes a delay of the write. This finds the right mark as long as
    // the delay stays under 10 ms; the check below allows 2 ms.
    const int64_t target = (written + 13'000) / 10'000 * 10'000;
    EXPECT_GE(written, target - 13'000);
    EXPECT_LT(written, target - 13'000 + 2'000);
    const LocalDateTime carried = rig.zone->to_local(target + 10'000);
    const std::string text =
        fmt::format("{:02}:{:02}:{:02}.{:02}", carried.hour, carried.minute, carried.second, carried.micros / 10'000);
    EXPECT_EQ(sy[0].payload, "SY " + text);

    ASSERT_TRUE(poll_until([&] { return rig.logged("SUCCESS Device 1 sync confirmed: clock adjusted 0:00:00.03"); }));
    EXPECT_TRUE(rig.logged("INFO Time sync queued for the next poll window (re-sending adjusted times)"));
    EXPECT_TRUE(poll_until([&] { return rig.logged("INFO Broadcast time sync: " + text); }));
    // The poll of the same slot follows the broadcast's wait.
    auto frames = rig.modem->frames();
    auto is_sy = [](auto& f) { return f.payload.rfind("SY ", 0) == 0; };
    const auto sy_index = static_cast<size_t>(std::find_if(frames.begin(), frames.end(), is_sy) - frames.begin());
    // The broadcast has the index sy_index, so sy_index + 2 frames are needed before the one after
    // it can be looked at.
    ASSERT_TRUE(rig.wait_frames(sy_index + 2));
    frames = rig.modem->frames();
    auto it = frames.begin() + static_cast<long>(sy_index);
    EXPECT_EQ(((it + 1)->at_us - it->at_us) / 1000, 400);
    EXPECT_EQ((it + 1)->payload.rfind("TK ", 0), 0u);
}

TEST_F(DaemonTest, KeepTimesSyncNotesOnlyTimersWithLastRecordAndTime) {
    // Timer 1 has both a last record and its time, timer 2 lacks the time. Only the first can be
    // noted for keeping its times.
    rig.add_device(device(1, 5, "9:00:00.10"));
    rig.add_device(device(2, 3));
    {
        auto lock = lock_run_state(*rig.engine);
        // A leftover from an earlier sync. The broadcast must replace the whole table, so this
        // entry has to be gone although timer 2 gets no new one.
        rig.engine->run.sync_pending[2] = {1, 1};
    }
    start();
    ASSERT_TRUE(rig.engine->request_sync(true).ok());
    const int64_t written_ms = wait_sy()[0].at_us / 1000;
    const auto pending = rig.run().sync_pending;
    ASSERT_EQ(pending.size(), 1u);
    ASSERT_TRUE(pending.count(1));
    EXPECT_EQ(pending.at(1).second, 5u);
    // The first value is a deadline 30 s after the sync is taken up. That happens shortly before
    // the write, so the deadline may lie up to 30 ms earlier than the write time plus 30 s.
    EXPECT_LE(pending.at(1).first, written_ms + 30'000);
    EXPECT_GE(pending.at(1).first, written_ms + 30'000 - 30);
    EXPECT_TRUE(rig.logged("INFO Time sync queued for the next poll window (keeping original times)"));
}

TEST_F(DaemonTest, TwoRequestsBeforeTheSlotGiveOneBroadcastWithTheSecondsMode) {
    rig.add_device(device(1, 5, "9:00:00.10"));
    start();
    ASSERT_TRUE(rig.wait_frames(1));
    // Busy holds the slot closed, so that both requests are waiting when it opens and the second
    // replaces the first.
    set_busy(true);
    ASSERT_TRUE(rig.engine->request_sync(true).ok());
    ASSERT_TRUE(rig.engine->request_sync(false).ok());
    set_busy(false);
    wait_sy();
    const size_t after_sy = rig.modem->frame_count();
    // Four more frames give a second broadcast time to appear if the first request had been kept
    // as well.
    ASSERT_TRUE(rig.wait_frames(after_sy + 4));
    EXPECT_EQ(sy_frames().size(), 1u);
    // Timer 1 has a last record and a time, so a broadcast in the first mode would have left an
    // entry for it.
    EXPECT_TRUE(rig.run().sync_pending.empty());  // keep_times false leaves it
    EXPECT_EQ(count_logs("INFO Time sync queued for the next poll window (keeping original times)"), 1u);
    EXPECT_EQ(count_logs("INFO Time sync queued for the next poll window (re-sending adjusted times)"), 1u);
}

TEST_F(DaemonTest, PendingSyncWaitsOutAPauseAndIsDiscardedByStop) {
    start();
    ASSERT_TRUE(rig.wait_frames(1));
    // Busy is set first and cleared only after the pause is on. In any other order the request
    // could go out in a slot between the steps.
    set_busy(true);
    ASSERT_TRUE(rig.engine->request_sync(false).ok());
    set_paused(true);
    set_busy(false);
    rig.let_pass_ms(1000);
    EXPECT_TRUE(sy_frames().empty());
    rig.engine->resume();
    EXPECT_EQ(wait_sy().size(), 1u);

    // Busy again, so that the request is certainly still waiting when the daemon stops. The one
    // broadcast counted below is then the one from before.
    set_busy(true);
    ASSERT_TRUE(rig.engine->request_sync(false).ok());
    stop_daemon(*rig.engine);
    EXPECT_EQ(rig.run().sync_request, std::nullopt);
    EXPECT_EQ(sy_frames().size(), 1u);
}

TEST_F(DaemonTest, PollWriteErrorSkipsTheRestOfTheCycleWithoutReopening) {
    rig.add_device(device(1));
    rig.add_device(device(2));
    // The writes fail from the very first poll, so no successful frame and no reply wait comes
    // between the errors.
    rig.modem->fail_writes("write refused");
    start();
    ASSERT_TRUE(poll_until([&] { return count_logs("ERROR Poll error: write refused") >= 3; }, 5000));
    stop_daemon(*rig.engine);
    std::vector<int64_t> at;
    for (const auto& e : rig.logger->log_entries()) {
        if (e.message == "Poll error: write refused") at.push_back(e.at);
    }
    // One failure per cycle: the next one only after the cycle pause.
    for (size_t i = 1; i < at.size(); ++i) EXPECT_EQ(at[i] - at[i - 1], 100) << i;
    // A refused write does not count as a lost modem, so the port from the start stays open.
    EXPECT_EQ(rig.modem->opens(), 1);
}

TEST_F(DaemonTest, LostModemIsReportedOnceAndReopenedAtOnceThenEveryTwoSeconds) {
    start();
    ASSERT_TRUE(rig.wait_frames(1));
    const std::string lost = "ERROR Lost the modem on fake (device unplugged); trying to reconnect";
    // The device has to be absent before the connection is cut, or the immediate first attempt
    // would succeed.
    rig.modem->set_present(false);
    rig.modem->kill("device unplugged");
    // The first attempt in the list is the start itself, so five of them include four tries to
    // reopen.
    ASSERT_TRUE(poll_until([&] { return rig.modem->open_attempts_ms().size() >= 5; }, 5000));
    EXPECT_EQ(count_logs(lost), 1u);
    EXPECT_TRUE(rig.run().reconnecting);
    int64_t lost_at = 0;
    for (const auto& e : rig.logger->log_entries()) {
        if (testing::log_line(e) == lost) lost_at = e.at;
    }
    const auto attempts = rig.modem->open_attempts_ms();
    EXPECT_LE(attempts[1] - lost_at, 1);  // the first reopen at once
    // Begins at 2 because attempt 1 follows the loss at once; the interval of two seconds applies
    // from there on.
    for (size_t i = 2; i < attempts.size(); ++i) {
        EXPECT_GE(attempts[i] - attempts[i - 1], 2000) << i;
        EXPECT_LE(attempts[i] - attempts[i - 1], 2200) << i;
    }

    // Back again: the lost Link's port was released, so the exclusive port
    // opens, and polling resumes.
    rig.modem->set_present(true);
    ASSERT_TRUE(poll_until([&] { return rig.logged("SUCCESS Modem reconnected on fake"); }, 5000));
    EXPECT_FALSE(rig.run().reconnecting);
    const size_t frames = rig.modem->frame_count();
    EXPECT_TRUE(rig.wait_frames(frames + 1));
    EXPECT_LE(rig.modem->held_halves(), 2);

    // The device stays present this time, so the reconnect succeeds. The message is written once
    // for each loss, not once for each run of the daemon.
    rig.modem->kill("device unplugged");
    ASSERT_TRUE(poll_until([&] { return count_logs(lost) == 2; }, 5000));
    ASSERT_TRUE(poll_until([&] { return count_logs("SUCCESS Modem reconnected on fake") == 2; }, 5000));
}

TEST_F(DaemonTest, StartAndStopLogTheirStepsAndSetTheRunFlags) {
    start();
    EXPECT_THAT(rig.new_logs(), ElementsAre("SUCCESS Port fake opened at 9600 baud",
                                            "WARN Not connected to a Moxen club: times will be stored here but not synced.",
                                            "INFO Talven daemon started"));
    RunState run = rig.run();
    EXPECT_TRUE(run.running);
    EXPECT_TRUE(run.started_at.has_value());
    EXPECT_EQ(run.port, std::optional<std::string>("fake"));
    EXPECT_EQ(config_file(rig)["wasRunning"], true);
    // Threads are counted by name. A second one would put its own polls on the same radio channel.
    EXPECT_EQ(testing::threads_named("poll"), 1);

    // Starting again while running changes nothing.
    EXPECT_TRUE(start_daemon(rig.engine).ok());
    EXPECT_TRUE(rig.new_logs().empty());
    EXPECT_EQ(rig.modem->open_attempts_ms().size(), 1u);

    stop_daemon(*rig.engine);
    EXPECT_THAT(rig.new_logs(), ElementsAre("INFO Talven daemon stopped", "SUCCESS System stopped"));
    run = rig.run();
    EXPECT_FALSE(run.running);
    EXPECT_FALSE(run.started_at.has_value());
    EXPECT_EQ(run.port, std::optional<std::string>("fake"));  // stop leaves it
    EXPECT_EQ(testing::threads_named("poll"), 0);
    // The port is waited for and not checked at once, since it need not be released completely
    // when stop_daemon returns.
    EXPECT_TRUE(poll_until([&] { return rig.modem->held_halves() == 0; }));
    EXPECT_EQ(config_file(rig)["wasRunning"], true);  // only the stop job clears it
}

// An empty club or PIN counts the same as a missing one; only when both are filled in is the
// warning left out.
TEST_F(DaemonTest, ClubWarningOnlyWithoutBothClubAndPin) {
    struct Case {
        std::optional<std::string> club, pin;
        bool warned;
    };
    for (const Case& c : {Case{"c-1", "1234", false}, Case{"c-1", "", true}, Case{std::nullopt, "1234", true},
                          Case{"", "1234", true}}) {
        rig.configure([&](Config& cfg) {
            cfg.clubUUID = c.club;
            cfg.devicePin = c.pin;
        });
        // Empties the log, so that the lines of the previous case are not counted again.
        rig.new_logs();
        start();
        auto logs = rig.new_logs();
        EXPECT_EQ(std::count(logs.begin(), logs.end(),
                             "WARN Not connected to a Moxen club: times will be stored here but not synced."),
                  c.warned ? 1 : 0)
            << c.club.value_or("(absent)") << " / " << c.pin.value_or("(absent)");
        // Needed inside the loop: starting a daemon that already runs changes nothing and would
        // log no warning for the next case.
        stop_daemon(*rig.engine);
    }
}

TEST_F(DaemonTest, StartFailuresLeaveCommunicationStopped) {
    // Without a chosen port the error goes back to the caller only; nothing is logged and no port
    // is tried. A port that cannot be opened is both returned and logged.
    rig.configure([](Config& c) { c.selectedPortPath.reset(); });
    auto no_port = start_daemon(rig.engine);
    ASSERT_FALSE(no_port.ok());
    EXPECT_EQ(no_port.error(), "Please select a serial port");
    EXPECT_TRUE(rig.new_logs().empty());
    EXPECT_TRUE(rig.modem->open_attempts_ms().empty());

    rig.configure([](Config& c) { c.selectedPortPath = "fake"; });
    rig.modem->set_present(false);
    auto absent = start_daemon(rig.engine);
    ASSERT_FALSE(absent.ok());
    EXPECT_EQ(absent.error(), "Failed to open port: No such file or directory (os error 2)");
    EXPECT_THAT(rig.new_logs(), ElementsAre("ERROR Failed to open port: No such file or directory (os error 2)"));
    EXPECT_FALSE(rig.run().running);
    // A failed open must leave no Link behind for others to find.
    EXPECT_EQ(rig.daemon_link(), nullptr);
}

TEST_F(DaemonTest, PollThreadThatCannotStartUndoesTheStart) {
    // Replaces the starting of the thread with one that throws as the system does when it has no
    // thread to give. By then the port is already open, so the start has something to undo.
    set_poll_thread_starter([](std::function<void()>) -> std::thread {
        throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    });
    auto started = start_daemon(rig.engine);
    // Put back before the first ASSERT can leave the test, because the replacement would otherwise
    // stay in force for later starts.
    set_poll_thread_starter(nullptr);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again)).what());
    const RunState run = rig.run();
    EXPECT_FALSE(run.running);
    EXPECT_FALSE(run.started_at.has_value());
    EXPECT_EQ(rig.daemon_link(), nullptr);
    EXPECT_TRUE(poll_until([&] { return rig.modem->held_halves() == 0; }));
    EXPECT_FALSE(rig.logged("INFO Talven daemon started"));
    EXPECT_FALSE(get_config(*rig.engine).wasRunning);

    // The port is free again: the next start works.
    start();
    EXPECT_EQ(testing::threads_named("poll"), 1);
}

TEST_F(DaemonTest, ConcurrentStartsLeaveExactlyOnePollThread) {
    rig.configure([](Config& c) { c.wasRunning = true; });
    // With an exclusive port the second open would fail by itself and hide a race. Here only the
    // engine's own ordering keeps the count of opens at 1.
    rig.modem->set_exclusive(false);  // a port that would let a second start in
    std::atomic<int> ready{0};
    std::vector<std::thread> callers;
    for (int i = 0; i < 8; ++i) {
        // The number is captured by value, since the loop goes on changing it. Each caller waits
        // until all eight are ready, so that their calls overlap as much as possible.
        callers.emplace_back([&, i] {
            ready.fetch_add(1);
            while (ready.load() < 8) std::this_thread::yield();
            if (i % 2) {
                resume_on_start(rig.engine);
            } else {
                (void)start_job(rig.engine);
            }
        });
    }
    // Once all callers have returned, no start is under way and the counts below are final.
    for (auto& t : callers) t.join();
    EXPECT_EQ(testing::threads_named("poll"), 1);
    EXPECT_EQ(rig.modem->opens(), 1);
    EXPECT_EQ(count_logs("INFO Talven daemon started"), 1u);
    stop_daemon(*rig.engine);
    EXPECT_EQ(testing::threads_named("poll"), 0);
}

TEST_F(DaemonTest, StartWaitsForAModemDialogueToReleaseThePort) {
    std::shared_ptr<Link> dialogue;
    {
        // As a modem job claims the slot: under the control lock.
        std::lock_guard control(rig.engine->control_mu);
        auto opened = open_link(rig.engine, "fake");
        ASSERT_TRUE(opened.ok());
        dialogue = opened.value();
        // The slot has its own mutex, taken here while control_mu is held.
        std::lock_guard lock(rig.engine->modem_mu);
        rig.engine->modem_link = dialogue;
    }
    // Begins as a failure, so that a success can come only from start_daemon. The other thread
    // writes it, and it is read only after join().
    Result<void> started = fail("not yet");
    // start_daemon blocks while the slot is taken, so it needs a thread of its own; the test has
    // to go on and free the slot.
    std::thread starter([&] { started = start_daemon(rig.engine); });
    rig.let_pass_ms(5 * START_WAIT_MS);
    EXPECT_EQ(rig.modem->opens(), 1);  // still waiting, port untouched
    // The job closes its port, then empties the slot.
    stop_link(*dialogue);
    {
        // The port goes first. If the slot were emptied before it, the waiting start could try to
        // open a port that the dialogue still holds.
        std::lock_guard lock(dialogue->writer_mu);
        dialogue->writer.reset();
    }
    {
        std::lock_guard lock(rig.engine->modem_mu);
        rig.engine->modem_link.reset();
    }
    starter.join();
    EXPECT_TRUE(started.ok()) << (started.ok() ? "" : started.error());
    // One open belongs to the dialogue and one to the daemon.
    EXPECT_EQ(rig.modem->opens(), 2);
}

TEST_F(DaemonTest, StopIsNoticedWithinOneWaitSlice) {
    std::atomic<Daemon*> watched{nullptr};
    std::atomic<int64_t> slept_after_stop{0};
    // Adds up the sleep that begins after the stop request. Sleeps from before it do not count, so
    // the sum shows how late the stop is noticed.
    rig.clock->on_sleep = [&](int64_t ms) {
        if (Daemon* d = watched.load(); d && d->stop_requested.load()) slept_after_stop.fetch_add(ms);
    };
    rig.add_device(device(1));
    start();
    {
        // The daemon pointer is read under its mutex. The raw pointer does not keep the daemon
        // alive, so it is taken away from the hook again after the stop.
        std::lock_guard lock(rig.engine->daemon_mu);
        watched.store(rig.engine->daemon.get());
    }
    ASSERT_TRUE(rig.wait_frames(3));
    stop_daemon(*rig.engine);
    watched.store(nullptr);
    // The request may arrive just before a slice begins, so one whole slice is allowed, but not
    // the rest of a reply wait.
    EXPECT_LE(slept_after_stop.load(), WAIT_SLICE_MS);
    EXPECT_EQ(testing::threads_named("poll"), 0);
}

TEST_F(DaemonTest, StopWhenStoppedLogsOnlySystemStoppedAndResetsFlags) {
    {
        // Sets the flags without any daemon behind them. A stop has to reset them all the same,
        // apart from paused, which it leaves alone.
        auto lock = lock_run_state(*rig.engine);
        rig.engine->run.running = true;
        rig.engine->run.started_at = 5;
        rig.engine->run.reconnecting = true;
        rig.engine->run.sync_request = true;
        rig.engine->run.paused = true;
    }
    const uint64_t before = rig.engine->revision.load();
    stop_daemon(*rig.engine);
    EXPECT_THAT(rig.new_logs(), ElementsAre("SUCCESS System stopped"));
    const RunState run = rig.run();
    EXPECT_FALSE(run.running);
    EXPECT_FALSE(run.started_at.has_value());
    EXPECT_FALSE(run.reconnecting);
    EXPECT_FALSE(run.sync_request.has_value());
    EXPECT_TRUE(run.paused);
    // All the resets together count as one change of the state, so the revision goes up by one and
    // not once for each flag.
    EXPECT_EQ(rig.engine->revision.load(), before + 1);
}

TEST_F(DaemonTest, PollThreadEndsWhenTheEngineIsReleased) {
    start();
    ASSERT_TRUE(rig.wait_frames(1));
    // A handle of its own, so that the port can still be checked after the engine is gone.
    auto modem = rig.modem;
    // Releases the engine without calling stop_daemon. The poll thread must not hold on to the
    // engine for good, or neither of them would ever end.
    rig.engine.reset();
    // Nobody here joins the thread, so its end is waited for; the same goes for the port.
    EXPECT_TRUE(poll_until([] { return testing::threads_named("poll") == 0; }, 5000));
    EXPECT_TRUE(poll_until([&] { return modem->held_halves() == 0; }, 5000));
}

}  // namespace
}  // namespace talven
