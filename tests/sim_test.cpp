// The simulated modem at its byte seam: what the program writes, what it
// reads back. The clock is fake and the zone UTC, so the local time of day
// is 12:00:00 (43,200 s) unless a test moves it.
#include "radio/sim.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include "fake_clock.h"
#include "radio/protocol.h"

namespace talven {
namespace {

using testing::FakeClock;

struct SimFixture : ::testing::Test {
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    std::shared_ptr<Sim> sim = make_sim(clock, Zone::utc());

    void write(const std::string& s) {
        EXPECT_EQ(sim_write(*sim, reinterpret_cast<const uint8_t*>(s.data()), s.size()), s.size());
    }
    void write_frame(const std::string& payload) { write(build_frame(payload)); }
    // Everything queued for the program, emptying the queue.
    std::string take() {
        std::lock_guard lock(sim->mu);
        std::string out(sim->state.to_app.begin(), sim->state.to_app.end());
        sim->state.to_app.clear();
        return out;
    }
    static std::string frames(const std::vector<std::string>& lines) {
        std::string out;
        for (const auto& l : lines) out += build_frame(l);
        return out;
    }
    bool command_mode() {
        std::lock_guard lock(sim->mu);
        return sim->state.command_mode;
    }
};

TEST_F(SimFixture, EscapeOverThreeWritesAnswersOnceOnTheThird) {
    write("+");
    write("+");
    EXPECT_EQ(take(), "");
    EXPECT_FALSE(command_mode());
    write("+");
    EXPECT_EQ(take(), "OK\r");
    EXPECT_TRUE(command_mode());
}

TEST_F(SimFixture, EscapeAndCommandInOneWrite) {
    write("+++ATHP\r");
    EXPECT_EQ(take(), "OK\r7\r");
}

TEST_F(SimFixture, CommandModeTable) {
    struct Case {
        std::vector<std::string> writes;
        std::string expected;
        bool command_mode_after;
        uint32_t network_after;
    };
    const Case cases[] = {
        {{"+++", "ATHP 12\r", "ATHP\r"}, "OK\rOK\rC\r", true, 12},
        {{"+++", "ATHP 10\r", "ATHP\r"}, "OK\rOK\rA\r", true, 10},
        {{"+++", "ATHP +3\r", "ATHP\r"}, "OK\rOK\r3\r", true, 3},
        {{"+++", "ATHP x\r", "ATHP\r"}, "OK\rOK\r7\r", true, 7},
        {{"+++", "ATHP 4294967296\r", "ATHP\r"}, "OK\rOK\r7\r", true, 7},
        {{"+++", "atcn\r", "ATHP\r"}, "OK\rOK\r7\r", true, 7},
        {{"+++", "ATDT\r", "ATMK\r", "ATRE\r", "ATWR\r", "ATDT 1\r", "ATMK 1\r", "\r"},
         "OK\r1\r1\rOK\rOK\rOK\rOK\rOK\r", true, 7},
        // A LF left from the line before is trimmed away.
        {{"+++", "\n  ATHP \r\n"}, "OK\r7\r", true, 7},
        // Unicode white space counts too (U+3000 before, U+00A0 after).
        {{"+++", "\xE3\x80\x80" "ATHP\xC2\xA0\r"}, "OK\r7\r", true, 7},
        // Without its CR a command waits.
        {{"+++", "ATHP"}, "OK\r", true, 7},
        {{"+++", "ATHP", "\r"}, "OK\r7\r", true, 7},
        {{"+++", "ATCN\r"}, "OK\rOK\r", false, 7},
        // A partial frame before the escape is lost; nothing answers it later.
        {{"{TK 1", "+++ATCN\r", " 4}\r\n"}, "OK\rOK\r", false, 7},
    };
    for (const auto& c : cases) {
        sim = make_sim(clock, Zone::utc());
        std::string got;
        for (const auto& w : c.writes) {
            write(w);
            got += take();
        }
        std::string label = c.writes[1];
        EXPECT_EQ(got, c.expected) << label;
        EXPECT_EQ(command_mode(), c.command_mode_after) << label;
        std::lock_guard lock(sim->mu);
        EXPECT_EQ(sim->state.network, c.network_after) << label;
    }
}

TEST_F(SimFixture, FrameAfterAtcnInTheSameWriteIsAnsweredAsAFrame) {
    write("+++");
    take();
    write("ATCN\r" + build_frame("TK 1 4"));
    // The record line's check, worked out by hand: AK 1 -> 3ebc.
    EXPECT_EQ(take(), "OK\r{AK 1}3ebc\r\n");
    EXPECT_FALSE(command_mode());
}

const std::string REC1 = "1\t1\t1\t1\t1\t0\t12\t01:00:00.5000";
const std::string REC2 = "1\t2\t1\t1\t1\t0\t13\t01:00:10.2500";
const std::string REC3 = "1\t3\t1\t1\t1\t0\t14\t01:00:22.0000";

TEST_F(SimFixture, PollTable) {
    struct Case {
        std::string payload;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"TK 1 1", {REC1, REC2, REC3}},
        {"TK 1 0", {REC1, REC2, REC3}},
        {"TK 1 3", {REC3}},
        {"TK 1 4", {"AK 1"}},
        {"TK +1 +2 ignored", {REC2, REC3}},
        {"TK  1\t 2", {REC2, REC3}},
        {"TK 1 18446744073709551615", {"AK 1"}},
        {"TK 2 1", {"TX 2: Low Battery", "AK 2"}},
        {"TK 7 1", {}},
        {"TK x 1", {}},
        {"TK 1", {}},
        {"TK 1 -1", {}},
        {"TK 4294967297 1", {}},
        {"TKX 1 1", {}},
        {"AK 1", {}},
    };
    for (const auto& c : cases) {
        write_frame(c.payload);
        EXPECT_EQ(take(), frames(c.lines)) << c.payload;
    }
    // The first line of the answer, framed by hand.
    write_frame("TK 1 1");
    EXPECT_EQ(take().substr(0, 36), "{" + REC1 + "}eb30\r\n");
}

TEST_F(SimFixture, LinesThatAreNoFrameGetNoAnswer) {
    write("{TK 1 1}0000\r\n");  // wrong check
    write("TK 1 1\r\n");        // no frame at all
    write("{TK 1 1}c12b");      // no CR LF yet
    write("\r");
    EXPECT_EQ(take(), "");
    write("\n");
    EXPECT_EQ(take(), frames({REC1, REC2, REC3}));
}

TEST_F(SimFixture, TwoFramesInOneWriteAnswerInOrder) {
    write(build_frame("TK 1 3") + build_frame("TK 2 1"));
    EXPECT_EQ(take(), frames({REC3, "TX 2: Low Battery", "AK 2"}));
}

TEST_F(SimFixture, TicksAddTimesToTheRightTimer) {
    sim_tick(*sim, 100);  // timer 1, bib 101, channel 2
    sim_tick(*sim, 101);  // timer 2, bib 102, channel 1
    // Timer 2's clock: 43,200 - 29,000 = 14,200 s = 03:56:40.
    write_frame("TK 2 1");
    EXPECT_EQ(take(), frames({"TX 2: Low Battery", "2\t1\t1\t1\t1\t0\t102\t03:56:40.0000"}));
    write_frame("TK 1 4");
    EXPECT_EQ(take(), frames({"1\t4\t1\t1\t2\t0\t101\t03:40:00.0000"}));
}

TEST_F(SimFixture, TickerSchedule) {
    int ticks = 0;
    clock->advance_us(250'000);  // a fraction shows in the time texts
    sim_ticker(sim, [&] { return ticks++ < 6; });
    EXPECT_EQ(clock->slept_ms(), 6 * 7000);
    std::lock_guard lock(sim->mu);
    const auto& t1 = sim->state.devices[0].records;
    const auto& t2 = sim->state.devices[1].records;
    ASSERT_EQ(t1.size(), 3u + 4u);
    ASSERT_EQ(t2.size(), 2u);
    struct Expect {
        const SimRecord& rec;
        const char* bib;
        const char* channel;
    };
    const Expect expected[] = {{t1[3], "101", "2"}, {t2[0], "102", "1"}, {t1[4], "103", "2"},
                               {t1[5], "104", "1"}, {t2[1], "105", "2"}, {t1[6], "106", "1"}};
    for (const auto& e : expected) {
        EXPECT_EQ(e.rec.bib, e.bib);
        EXPECT_EQ(e.rec.channel, e.channel) << e.bib;
        EXPECT_EQ(e.rec.record_type, "0");
    }
    // First tick at 12:00:07.25 local, on timer 1's clock 30,000 s behind.
    EXPECT_DOUBLE_EQ(t1[3].time, 43207.25 - 30000.0);
    EXPECT_DOUBLE_EQ(t2[0].time, 43214.25 - 29000.0);
}

TEST_F(SimFixture, FirstSyncSetsBothClocksAndRestampsTimes) {
    write_frame("SY 12:00:00.00");
    EXPECT_EQ(take(), "{SY-1:   8:20:00.0000}d979\r\n" + build_frame("SY-2:   8:03:20.0000"));
    write_frame("TK 1 1");
    EXPECT_EQ(take(), frames({"1\t1\t1\t1\t1\t0\t12\t09:20:00.5000", "1\t2\t1\t1\t1\t0\t13\t09:20:10.2500",
                              "1\t3\t1\t1\t1\t0\t14\t09:20:22.0000"}));
    // Both clocks now read the local time: a sync that advanced with it
    // adjusts nothing.
    clock->advance_ms(5000);
    write_frame("SY 12:00:05.00");
    EXPECT_EQ(take(), frames({"SY-1:   0:00:00.0000", "SY-2:   0:00:00.0000"}));
    // Set back by 3.25 s.
    write_frame("SY 12:00:01.75");
    EXPECT_EQ(take(), frames({"SY-1:   -0:00:03.2500", "SY-2:   -0:00:03.2500"}));
}

// The poll thread writes a sync a few ms before the time it names, so around
// midnight the two lie on either side of it; the timers still move only by
// that difference, and their times read the time of day the next day.
TEST_F(SimFixture, SyncAcrossMidnightAdjustsByTheTimeOfDay) {
    // Both clocks set to the local time at noon, then the sync at `written_us`.
    auto sync_at = [&](int64_t written_us, const std::string& named) {
        sim = make_sim(clock, Zone::utc());
        clock->set_now_us(testing::FakeClock::DEFAULT_START_US);
        write_frame("SY 12:00:00.00");
        take();
        clock->set_now_us(written_us);
        write_frame(named);
        return take();
    };
    EXPECT_EQ(sync_at(1717286400005000 /* 00:00:00.005 */, "SY 23:59:59.99"),
              frames({"SY-1:   -0:00:00.0150", "SY-2:   -0:00:00.0150"}));
    EXPECT_EQ(sync_at(1717286399987000 /* 23:59:59.987 */, "SY 00:00:00.00"),
              frames({"SY-1:   0:00:00.0130", "SY-2:   0:00:00.0130"}));
    // The next day at 08:00: a new time and the re-stamped ones.
    clock->set_now_us(1717315200000000);
    sim_tick(*sim, 100);  // timer 1, bib 101, channel 2
    write_frame("TK 1 1");
    EXPECT_EQ(take(), frames({"1\t1\t1\t1\t1\t0\t12\t09:20:00.5130", "1\t2\t1\t1\t1\t0\t13\t09:20:10.2630",
                              "1\t3\t1\t1\t1\t0\t14\t09:20:22.0130", "1\t4\t1\t1\t2\t0\t101\t08:00:00.0130"}));
}

TEST_F(SimFixture, SyncTimeForms) {
    struct Case {
        std::string payload;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"SY 12:00:00", {"SY-1:   8:20:00.0000", "SY-2:   8:03:20.0000"}},
        {"SY 12:00:00.25", {"SY-1:   8:20:00.2500", "SY-2:   8:03:20.2500"}},
        {"SY x:12:00:00.5", {"SY-1:   8:20:00.5000", "SY-2:   8:03:20.5000"}},
        {"SY 12:00.50", {}},
        {"SY 1:12:00:00", {}},
        {"SY 12:00:00.x", {}},
        {"SY ", {}},
    };
    for (const auto& c : cases) {
        sim = make_sim(clock, Zone::utc());
        write_frame(c.payload);
        EXPECT_EQ(take(), frames(c.lines)) << c.payload;
    }
}

TEST_F(SimFixture, SyncAnswersFromEveryTimerInTheLocalZone) {
    auto zone = Zone::named("Europe/Berlin");
    ASSERT_TRUE(zone.ok());
    sim = make_sim(clock, zone.value());  // 12:00 UTC in June is 14:00 there
    write_frame("SY 14:00:00.00");
    EXPECT_EQ(take(), frames({"SY-1:   8:20:00.0000", "SY-2:   8:03:20.0000"}));
}

TEST(SimTexts, RecordTimeText) {
    struct Case {
        double t;
        const char* text;
    };
    const Case cases[] = {
        {3610.25, "01:00:10.2500"},
        {3600.5, "01:00:00.5000"},
        {-5.0, "00:00:00.0000"},
        {std::numeric_limits<double>::quiet_NaN(), "00:00:00.0000"},
        {90000.0, "01:00:00.0000"},
        {3600.99996, "01:00:01.0000"},
        {86399.99996, "00:00:00.0000"},
        {45296.12344, "12:34:56.1234"},
    };
    for (const auto& c : cases) EXPECT_EQ(sim_record_time_text(c.t), c.text) << c.t;
}

TEST(SimTexts, AdjustmentText) {
    struct Case {
        double a;
        const char* text;
    };
    const Case cases[] = {
        {-3.25, "-0:00:03.2500"}, {90000.0, "25:00:00.0000"}, {0.99996, "0:00:01.0000"},
        {0.0, "0:00:00.0000"},    {30000.0, "8:20:00.0000"},  {-0.00001, "-0:00:00.0000"},
        {-3600.5, "-1:00:00.5000"}, {360000.0, "100:00:00.0000"},
    };
    for (const auto& c : cases) EXPECT_EQ(sim_adjustment_text(c.a), c.text) << c.a;
}

TEST_F(SimFixture, ReadTakesAtMost32BytesAndNoMoreThanTheBuffer) {
    {
        std::lock_guard lock(sim->mu);
        for (int i = 0; i < 100; ++i) sim->state.to_app.push_back(static_cast<uint8_t>(i));
    }
    uint8_t buf[64];
    auto n = sim_read(*sim, buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value(), 32u);
    EXPECT_EQ(buf[0], 0);
    EXPECT_EQ(buf[31], 31);
    n = sim_read(*sim, buf, 10);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(n.value(), 10u);
    EXPECT_EQ(buf[0], 32);
}

TEST_F(SimFixture, EmptyReadTimesOutAfterAboutFiftyMs) {
    uint8_t buf[8];
    auto start = std::chrono::steady_clock::now();
    auto n = sim_read(*sim, buf, sizeof buf);
    auto waited = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(n.ok());
    EXPECT_EQ(n.error().kind, IoErrorKind::TimedOut);
    EXPECT_EQ(n.error().text, "timed out");
    EXPECT_GE(waited, std::chrono::milliseconds(45));
}

TEST_F(SimFixture, WaitingReadReturnsWithTheAnswerOfAWrite) {
    SimPort reader(sim), writer(sim);
    std::atomic<bool> got{false};
    std::string bytes;
    std::thread t([&] {
        uint8_t buf[32];
        // A write lands well inside one read's wait; keep reading in case the
        // thread started late.
        for (int i = 0; i < 100 && !got; ++i) {
            auto n = reader.read(buf, sizeof buf);
            if (n.ok()) {
                bytes.assign(buf, buf + n.value());
                got = true;
            }
        }
    });
    auto w = writer.write(reinterpret_cast<const uint8_t*>("+++"), 3);
    ASSERT_TRUE(w.ok());
    EXPECT_EQ(w.value(), 3u);
    EXPECT_TRUE(writer.flush().ok());
    t.join();
    EXPECT_EQ(bytes, "OK\r");
}

TEST_F(SimFixture, OpenQueuesNoiseBehindUnreadBytesAndKeepsState) {
    write("+++");
    write("ATHP 9\r");  // leaves "OK\rOK\r" unread
    auto halves = open_sim_port(sim, "COM7");
    ASSERT_TRUE(halves.ok());
    ASSERT_TRUE(halves->reader && halves->writer);
    EXPECT_EQ(take(), std::string("OK\rOK\r\x00\x7f\x7e\r\n", 11));
    EXPECT_TRUE(command_mode());
    auto again = sim_port_opener(sim);
    auto second = (*again)("anything");
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(take(), std::string("\x00\x7f\x7e\r\n", 5));
    // Both opens share the one state.
    const std::string cmd = "ATHP\r";
    ASSERT_TRUE(second->writer->write(reinterpret_cast<const uint8_t*>(cmd.data()), cmd.size()).ok());
    uint8_t buf[8];
    auto n = halves->reader->read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::string(buf, buf + n.value()), "9\r");
}

TEST(SimStart, InitialState) {
    auto sim = make_sim();
    std::lock_guard lock(sim->mu);
    const SimState& st = sim->state;
    ASSERT_EQ(st.devices.size(), 2u);
    EXPECT_EQ(st.devices[0].number, 1u);
    EXPECT_EQ(st.devices[0].clock_offset, -30000.0);
    EXPECT_FALSE(st.devices[0].low_battery);
    ASSERT_EQ(st.devices[0].records.size(), 3u);
    EXPECT_EQ(st.devices[0].records[1].bib, "13");
    EXPECT_EQ(st.devices[0].records[1].time, 3610.25);
    EXPECT_EQ(st.devices[1].number, 2u);
    EXPECT_EQ(st.devices[1].clock_offset, -29000.0);
    EXPECT_TRUE(st.devices[1].low_battery);
    EXPECT_TRUE(st.devices[1].records.empty());
    EXPECT_EQ(st.network, 7u);
    EXPECT_FALSE(st.command_mode);
    EXPECT_TRUE(st.to_app.empty());
    EXPECT_TRUE(st.from_app.empty());
}

}  // namespace
}  // namespace talven
