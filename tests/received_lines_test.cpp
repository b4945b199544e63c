// Received radio lines: what each line logs and changes, the timer position
// over lost, repeated and reordered answers, and hostile input.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "engine_fixture.h"
#include "radio/protocol.h"
#include "engine/received_lines.h"
#include "engine/upload_worker.h"
#include "store/store_load.h"

namespace talven {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::EngineFixture;
using testing::framed;
using testing::time_payload;

using Logs = std::vector<std::string>;

// The fake clock's start, 2024-06-01 12:00:00 UTC (14:00 in Berlin).
constexpr int64_t START_MS = 1'717'243'200'000;

void position(EngineFixture& fx, uint32_t n, std::optional<uint32_t> last, std::optional<std::string> time) {
    std::lock_guard lock(fx.engine->store_mu);
    Device d;
    d.deviceNum = n;
    d.lastRecord = last;
    d.lastTime = std::move(time);
    if (last) d.lastDay = "2024-06-01T08:00:00.000Z";
    add_device(fx.engine->store, std::move(d));
}

// The program ends and starts again on the same folder.
void restart_engine(EngineFixture& fx) {
    fx.engine.reset();  // the Store saves what is still dirty as it ends
    fx.engine = testing::make_counting_engine(fx.dir.path(), fx.clock, fx.zone, fx.logger, fx.notified);
    auto loaded = load_store(fx.dir.path(), *fx.clock);
    ASSERT_TRUE(loaded.ok());
    std::lock_guard lock(fx.engine->store_mu);
    fx.engine->store = std::move(loaded).value();
}

// ---------------------------------------------------------------------------
// One scripted conversation per row, from a fresh Engine: the exact log lines
// and the number of change notifications.

struct LineCase {
    const char* name;
    std::vector<std::string> lines;  // raw lines as received
    Logs logs;
    int notifies;
};

void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class LineTable : public ::testing::TestWithParam<LineCase> {};

TEST_P(LineTable, LogsAndNotifiesExactly) {
    const LineCase& c = GetParam();
    EngineFixture fx;
    Logs logs;
    for (const auto& line : c.lines) {
        handle_line(*fx.engine, line);
        for (auto& l : fx.new_logs()) logs.push_back(std::move(l));
    }
    EXPECT_EQ(logs, c.logs);
    EXPECT_EQ(fx.notified->load(), c.notifies);
}

std::vector<std::string> f(std::initializer_list<const char*> payloads) {
    std::vector<std::string> out;
    for (const char* p : payloads) out.push_back(framed(p));
    return out;
}

const LineCase LINE_CASES[] = {
    {"crc_mismatch", {"{TK 1 1}c12c\r\n"}, {"WARN Failed to parse message: CRC mismatch (received c12c, calculated c12b)"}, 0},
    {"no_frame", {"noise\r\n"}, {"WARN Failed to parse message: no CRC frame in noise"}, 0},
    {"unknown_format_logs_field0_only",
     f({"XY\t1\t1\t1\t1\tT\t5\tnone"}),
     {"WARN Unknown message format: XY"},
     0},
    {"status_other_text", f({"TX 3: hello"}), {"INFO Discovered device #3 (via TX)", "INFO Talven #3: hello"}, 1},
    {"status_number_trimmed_and_plus",
     f({"TX  +7 :  hi there "}),
     {"INFO Discovered device #7 (via TX)", "INFO Talven #7: hi there"},
     1},
    {"status_unicode_white_space_trimmed",
     f({"TX \u20037\u00a0:\u3000hi\u00a0"}),
     {"INFO Discovered device #7 (via TX)", "INFO Talven #7: hi"},
     1},
    {"status_dropped_silently",
     f({"TX x: hello", "TXT", "TX", "TX 3 ID", "TX -3: x", "TX 4294967296: x", "TX : x", "TX +: x"}),
     {},
     0},
    {"status_identity_no_discovery_message", f({"TX 3: ID A1B2"}), {"INFO TX 3: ID A1B2"}, 1},
    {"status_identity_empty", f({"TX 3: ID"}), {"INFO TX 3: ID "}, 1},
    {"battery_once_per_window",
     f({"TX 3: Low Battery", "TX 3: Low Battery"}),
     {"INFO Discovered device #3 (via battery warning)", "WARN Talven #3: Low Battery"},
     3},
    {"battery_aux_independent",
     f({"TX 3: Low Battery", "TX 3: AUX Battery low"}),
     {"INFO Discovered device #3 (via battery warning)", "WARN Talven #3: Low Battery",
      "WARN Talven #3: AUX Battery low"},
     3},
    {"ack_logged_once_per_catch_up",
     f({"AK3", "AK 3"}),
     {"INFO Discovered device #3 (via AK)", "INFO Device 3 responded with AK (no more records)"},
     1},
    {"ack_unusable_number", f({"AK", "AK x", "AK -1", "AK 4294967296"}), {}, 0},
    {"sync_ack",
     f({"SY-2:   0:00:01.25"}),
     {"INFO Discovered device #2 (via sync ack)", "SUCCESS Device 2 sync confirmed: clock adjusted 0:00:01.25"},
     2},
    {"sync_ack_negative_and_trailing_text",
     f({"SY-2:-0:00:00.03 ok"}),
     {"INFO Discovered device #2 (via sync ack)", "SUCCESS Device 2 sync confirmed: clock adjusted -0:00:00.03"},
     2},
    {"sync_ack_wrong_forms",
     f({"SY-2:+0:00:01.25", "SY-2:0:0:01.25", "SY- 2:0:00:01.25", "SY-2 0:00:01.25", "SY-2:0:00:01",
        "SY-2:0:00:01.", "SY-2:1:0:00:01.5", "SY-4294967296:0:00:01.25", "SY-"}),
     {"WARN Unknown message format: SY-2:+0:00:01.25", "WARN Unknown message format: SY-2:0:0:01.25",
      "WARN Unknown message format: SY- 2:0:00:01.25", "WARN Unknown message format: SY-2 0:00:01.25",
      "WARN Unknown message format: SY-2:0:00:01", "WARN Unknown message format: SY-2:0:00:01.",
      "WARN Unknown message format: SY-2:1:0:00:01.5", "WARN Unknown message format: SY-4294967296:0:00:01.25",
      "WARN Unknown message format: SY-"},
     0},
    {"time_record_from_unknown_timer",
     {framed(time_payload(12, 1, "101", "10:00:05.50"))},
     {"INFO Auto-created device entry for #12 (no TX message received)",
      "INFO Stored record: Device 12, Record 1, Bib 101, Time 10:00:05.50"},
     1},
    {"time_record_unusable_numbers",
     {framed(time_payload(3, 0, "1", "10:00:05.50")), framed("3\tx\t1\t1\t1\tT\t1\t10:00:05.50"),
      framed("4294967296\t1\t1\t1\t1\tT\t1\t10:00:05.50"), framed("-3\t1\t1\t1\t1\tT\t1\t10:00:05.50")},
     {},
     0},
    {"time_record_wrong_field_count",
     f({"3\t1\t1\t1\t1\tT\t101", "3\t1\t1\t1\t1\tT\t101\t10:00:05.50\textra"}),
     {"WARN Unknown message format: 3", "WARN Unknown message format: 3"},
     0},
    {"time_record_without_device_time",
     f({"3\t1\t1\t1\t1\tT\t101\t10:00:05", "3\t1\t1\t1\t1\tT\t101\t"}),
     {"WARN Unknown message format: 3", "WARN Unknown message format: 3"},
     0},
    {"device_time_too_large_to_represent",
     f({"3\t1\t1\t1\t1\tT\t101\t9999999999:00:00.5"}),
     {"WARN Unknown message format: 3"},
     0},
};

INSTANTIATE_TEST_SUITE_P(Lines, LineTable, ::testing::ValuesIn(LINE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Time records against a positioned timer.

TEST(TimeRecord, RepeatIsSilentThenNextRecordIsStored) {
    EngineFixture fx;
    position(fx, 3, 5, "10:00:00.12");
    fx.clock->advance_ms(250);

    EXPECT_THAT(fx.feed(time_payload(3, 5, "100", "10:00:00.12")), IsEmpty());
    EXPECT_THAT(fx.records(), IsEmpty());
    EXPECT_EQ(fx.run().caught_up.at(3), false);
    EXPECT_EQ(fx.run().last_heard.at(3), START_MS + 250);
    EXPECT_EQ(fx.notified->load(), 0);

    EXPECT_THAT(fx.feed(time_payload(3, 6, "101", "10:00:05.50", "2", "F")),
                ElementsAre("INFO Stored record: Device 3, Record 6, Bib 101, Time 10:00:05.50"));
    EXPECT_EQ(fx.notified->load(), 1);
    const Device d = *fx.device(3);
    EXPECT_EQ(d.lastRecord, 6u);
    EXPECT_EQ(d.lastTime, "10:00:05.50");
    EXPECT_EQ(d.lastDay, "2024-06-01T12:00:00.250Z");
    ASSERT_EQ(fx.records().size(), 1u);
    const Record r = fx.records()[0];
    EXPECT_EQ(r, (Record{3, 6, "2", "101", 1'717'228'805'500'000, 1'717'243'200'250'000, "F",
                         RecordStatus::Local, std::nullopt}));
}

TEST(TimeRecord, TimeMadeBeforeMidnightKeepsItsDay) {
    EngineFixture fx;
    // 2024-06-02 00:00:01 in Berlin.
    fx.clock->set_now_ms(1'717'279'201'000);
    fx.feed(time_payload(3, 1, "7", "23:59:59.9"));
    ASSERT_EQ(fx.records().size(), 1u);
    // 2024-06-01 23:59:59.9 in Berlin, 21:59:59.9 UTC.
    EXPECT_EQ(fx.records()[0].microseconds, 1'717'279'199'900'000);
}

TEST(TimeRecord, KnownTimeUnderAnotherNumberIsSilent) {
    EngineFixture fx;
    fx.feed(time_payload(3, 1, "101", "10:00:05.50"));
    fx.feed(time_payload(3, 2, "102", "10:00:06.50"));
    // Time of record 1 again as record 3: the next one expected, so the
    // position moves; nothing is stored or logged.
    EXPECT_THAT(fx.feed(time_payload(3, 3, "101", "10:00:05.50")), IsEmpty());
    EXPECT_EQ(fx.records().size(), 2u);
    EXPECT_EQ(fx.device(3)->lastRecord, 3u);
    EXPECT_EQ(fx.notified->load(), 2);
}

// A record below the expected one: a repeat when its time is stored, else a
// timer that numbers again from 1 (its memory was cleared).
TEST(TimeRecord, LowerNumberIsARepeatWhenItsTimeIsStoredElseAReset) {
    EngineFixture fx;
    for (uint32_t k = 1; k <= 5; ++k) fx.feed(time_payload(3, k, std::to_string(100 + k), fmt::format("10:00:0{}.50", k)));
    fx.new_logs();
    const int notified = fx.notified->load();
    const int64_t heard_before = fx.run().last_heard.at(3);
    fx.clock->advance_ms(250);

    EXPECT_THAT(fx.feed(time_payload(3, 2, "102", "10:00:02.50")), IsEmpty());
    EXPECT_EQ(fx.device(3)->lastRecord, 5u);
    EXPECT_EQ(fx.device(3)->lastTime, "10:00:05.50");
    EXPECT_EQ(fx.run().last_heard.at(3), heard_before + 250);
    EXPECT_EQ(fx.notified->load(), notified);
    EXPECT_EQ(fx.records().size(), 5u);

    EXPECT_THAT(fx.feed(time_payload(3, 2, "777", "11:30:00.00")),
                ElementsAre("WARN Unexpected record number: 2 (expected 6), resetting to start",
                            "INFO Stored record: Device 3, Record 2, Bib 777, Time 11:30:00.00"));
    EXPECT_EQ(fx.device(3)->lastRecord, std::nullopt);
    EXPECT_EQ(fx.records().size(), 6u);
    // A cleared position takes any record without a numbering check, but only
    // record 1 moves it.
    EXPECT_THAT(fx.feed(time_payload(3, 40, "140", "10:00:40.50")),
                ElementsAre("INFO Stored record: Device 3, Record 40, Bib 140, Time 10:00:40.50"));
    EXPECT_EQ(fx.device(3)->lastRecord, std::nullopt);
    fx.feed(time_payload(3, 1, "701", "11:29:00.00"));
    EXPECT_EQ(fx.device(3)->lastRecord, 1u);
}

// An evening's times, uploaded, then midnight and the purge: copies of
// earlier records that arrive late are repeats, the evening's last record
// keeps its day, and only a lower number with a time of the new day resets.
TEST(TimeRecord, AcrossMidnightAndThePurgeNothingIsStoredTwice) {
    EngineFixture fx;
    fx.clock->set_now_us(1717278600000000);  // 2024-06-01 23:50:00 in Berlin
    auto evening = [](uint32_t r) { return fmt::format("23:{}:{:02}.00", 50 + (r - 1) / 60, (r - 1) % 60); };
    for (uint32_t r = 1; r <= 40; ++r) fx.feed(time_payload(1, r, std::to_string(100 + r), evening(r)));
    {
        std::lock_guard lock(fx.engine->store_mu);
        mark_synced(fx.engine->store, fx.engine->store.records, now_us(*fx.engine));
    }
    fx.new_logs();
    const int notified = fx.notified->load();

    fx.clock->set_now_us(1717279230000000);  // 2024-06-02 00:00:30
    EXPECT_THAT(fx.feed(time_payload(1, 20, "120", evening(20))), IsEmpty());
    upload_pass(*fx.engine);
    ASSERT_THAT(fx.records(), IsEmpty()) << "the evening's synced times are purged";
    for (uint32_t r : {20u, 1u, 39u}) {
        SCOPED_TRACE(r);
        EXPECT_THAT(fx.feed(time_payload(1, r, std::to_string(100 + r), evening(r))), IsEmpty());
        EXPECT_THAT(fx.records(), IsEmpty());
        EXPECT_EQ(fx.device(1)->lastRecord, 40u);
    }
    EXPECT_EQ(fx.notified->load(), notified);

    EXPECT_THAT(fx.feed(time_payload(1, 41, "141", "23:59:59.00")),
                ElementsAre("INFO Stored record: Device 1, Record 41, Bib 141, Time 23:59:59.00"));
    EXPECT_THAT(fx.feed(time_payload(1, 41, "141", "23:59:59.00")), IsEmpty());
    ASSERT_EQ(fx.records().size(), 1u);
    EXPECT_EQ(fx.records()[0].microseconds, 1717279199000000);  // 2024-06-01 23:59:59
    EXPECT_EQ(fx.device(1)->lastRecord, 41u);

    // Today's time under a lower number: the timer numbers again.
    EXPECT_THAT(fx.feed(time_payload(1, 30, "777", "00:00:10.00")),
                ElementsAre("WARN Unexpected record number: 30 (expected 42), resetting to start",
                            "INFO Stored record: Device 1, Record 30, Bib 777, Time 00:00:10.00"));
    EXPECT_EQ(fx.device(1)->lastRecord, std::nullopt);
}

// ---------------------------------------------------------------------------
// Every road that brings a purged time back: a hole refilled, a restart, a
// position cleared by an acknowledgement, by an out-of-sync last record or
// by a late copy after the clock was stepped back. A timer's memory answers
// each poll from the record asked for, as the timers do; uploads are counted
// by key. Each time is stored once and uploaded once, and none is lost.

// Instants in Berlin, written as Unix µs.
constexpr int64_t EVENING_22_00 = 1717272000000000;       // 2024-06-01 22:00:00
constexpr int64_t BEFORE_MIDNIGHT_23_50 = 1717278630000000; // 2024-06-01 23:50:30
constexpr int64_t AFTER_MIDNIGHT_00_00 = 1717279230000000;  // 2024-06-02 00:00:30
constexpr int64_t MORNING_08_00 = 1717308000000000;       // 2024-06-02 08:00:00

class PurgeRoad {
public:
    EngineFixture fx;
    std::vector<std::pair<std::string, std::string>> memory;  // bib, device time; record r at r - 1
    std::map<std::string, int> stored;                        // "bib time" from the log
    std::map<std::pair<std::string, int64_t>, int> uploaded;  // bib, instant

    PurgeRoad() {
        // Ten times of the evening of 2024-06-01, 21:11 to 21:20.
        for (int r = 1; r <= 10; ++r) memory.emplace_back(std::to_string(100 + r), fmt::format("21:{}:00.25", 10 + r));
    }

    void feed(const std::string& payload) {
        for (const std::string& line : fx.feed(payload)) {
            const std::string prefix = "INFO Stored record: Device 1, Record ";
            if (line.rfind(prefix, 0) != 0) continue;
            const size_t bib = line.find("Bib ");
            const size_t time = line.find(", Time ");
            ++stored[line.substr(bib + 4, time - bib - 4) + " " + line.substr(time + 7)];
        }
    }
    void send(uint32_t r) { feed(time_payload(1, r, memory[r - 1].first, memory[r - 1].second)); }
    // The timer's answer to the poll the daemon would send now.
    void poll(std::initializer_list<uint32_t> lost = {}) {
        uint32_t from = 1;
        if (auto d = fx.device(1); d && d->lastRecord) from = *d->lastRecord;
        if (from > memory.size()) return feed("AK 1");
        for (uint32_t r = from; r <= memory.size(); ++r)
            if (std::find(lost.begin(), lost.end(), r) == lost.end()) send(r);
    }
    void upload() {
        std::lock_guard lock(fx.engine->store_mu);
        const std::vector<Record> pending = pending_records(fx.engine->store);
        for (const Record& r : pending) ++uploaded[{r.enteredBib, r.microseconds}];
        mark_synced(fx.engine->store, pending, now_us(*fx.engine));
    }
    // An upload pass without a club: the purge alone.
    void purge() {
        const size_t before = fx.records().size();
        upload_pass(*fx.engine);
        EXPECT_LT(fx.records().size(), before) << "the purge removed the earlier day's synced times";
    }
    void restart() { restart_engine(fx); }
    void at(int64_t unix_us) { fx.clock->set_now_us(unix_us); }
    void fetched_and_uploaded_in_the_evening() {
        at(EVENING_22_00);
        poll();
        upload();
    }
};

struct PurgeRoadCase {
    const char* name;
    std::function<void(PurgeRoad&)> road;
    size_t times;  // distinct times the timer made
};

void PrintTo(const PurgeRoadCase& c, std::ostream* os) { *os << c.name; }

const PurgeRoadCase PURGE_ROAD_CASES[] = {
    {"HoleRefilledAfterThePurge",
     [](PurgeRoad& t) {
         // A late start in the morning; record 3's line is lost.
         t.at(MORNING_08_00);
         t.poll({3});
         t.upload();
         t.purge();
         t.poll();
         t.upload();
     },
     10},
    {"HoleRefilledAfterARestartThatFollowedThePurge",
     [](PurgeRoad& t) {
         t.at(MORNING_08_00);
         t.poll({3});
         t.upload();
         t.purge();
         t.restart();
         t.poll();
         t.upload();
     },
     10},
    {"PositionClearedByAnAcknowledgementAfterThePurge",
     [](PurgeRoad& t) {
         t.fetched_and_uploaded_in_the_evening();
         t.at(AFTER_MIDNIGHT_00_00);
         t.purge();
         t.feed("AK 1");
         t.poll();
         t.upload();
     },
     10},
    {"PositionClearedByAnOutOfSyncLastRecordAfterARestart",
     [](PurgeRoad& t) {
         t.fetched_and_uploaded_in_the_evening();
         t.at(AFTER_MIDNIGHT_00_00);
         t.purge();
         t.restart();
         // The last record heard with a damaged time, no sync pending.
         t.feed(time_payload(1, 10, "110", "21:20:00.26"));
         t.poll();
         t.upload();
     },
     10},
    {"LateCopyAfterTheClockWasSteppedBackAcrossMidnight",
     [](PurgeRoad& t) {
         t.fetched_and_uploaded_in_the_evening();
         // The machine's clock ran 10 minutes fast: its midnight came early.
         t.at(AFTER_MIDNIGHT_00_00);
         t.purge();
         t.at(BEFORE_MIDNIGHT_23_50);
         t.send(5);
         t.poll();
         t.upload();
     },
     10},
    {"RenumberedTimerAfterThePurgeStoresItsNewTimes",
     [](PurgeRoad& t) {
         t.fetched_and_uploaded_in_the_evening();
         t.at(MORNING_08_00);
         t.purge();
         // Its memory cleared, the timer makes four new times.
         t.memory = {{"201", "07:30:00.10"}, {"202", "07:31:00.20"}, {"203", "07:32:00.30"}, {"204", "07:33:00.40"}};
         t.poll();  // AK: it holds fewer than asked for
         t.poll();
         t.upload();
     },
     14},
    {"TimesReSentWithAdjustedClocksAfterThePurgeAreNew",
     [](PurgeRoad& t) {
         t.fetched_and_uploaded_in_the_evening();
         t.at(MORNING_08_00);
         t.purge();
         // A sync that re-sends adjusted times: every time 2 s later.
         for (auto& [bib, time] : t.memory) time = fmt::format("{}02.25", time.substr(0, 6));
         t.poll();  // its last record changed: out of sync
         t.poll();
         t.upload();
     },
     20},
};

class PurgeRoads : public ::testing::TestWithParam<PurgeRoadCase> {};

TEST_P(PurgeRoads, EveryTimeStoredOnceUploadedOnceNoneLost) {
    PurgeRoad t;
    GetParam().road(t);
    t.upload();
    EXPECT_EQ(t.stored.size(), GetParam().times);
    for (const auto& [time, count] : t.stored) EXPECT_EQ(count, 1) << "stored " << time;
    EXPECT_EQ(t.uploaded.size(), GetParam().times);
    for (const auto& [key, count] : t.uploaded) EXPECT_EQ(count, 1) << "uploaded " << key.first << " " << key.second;
}

INSTANTIATE_TEST_SUITE_P(Lines, PurgeRoads, ::testing::ValuesIn(PURGE_ROAD_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The night the clocks change, in Helsinki: 2024-10-27, 04:00 EEST became
// 03:00 EET at 01:00 UTC. A timer synced the day before still reads summer
// time; instants are written as Unix µs.

constexpr int64_t HEL_SYNC_DAY_BEFORE = 1729900800000000;  // 10-26 00:00 UTC, 03:00 EEST
constexpr int64_t HEL_SYNC_AFTER = 1729991100000000;       // 10-27 01:05 UTC, 03:05 EET
constexpr int64_t HEL_LATE_START = 1730016000000000;       // 10-27 08:00 UTC, 10:00 EET
constexpr int64_t HEL_NEXT_DAY = 1730068200000000;         // 10-27 22:30 UTC, 10-28 00:30 EET

// An Engine in Helsinki on the fixture's folder, clock and log.
void in_helsinki(EngineFixture& fx) {
    fx.zone = Zone::named("Europe/Helsinki").value();
    fx.engine = testing::make_counting_engine(fx.dir.path(), fx.clock, fx.zone, fx.logger, fx.notified);
}

// A clock sync acknowledged by timer n at `at`.
void synced(EngineFixture& fx, uint32_t n, int64_t at) {
    fx.clock->set_now_us(at);
    fx.feed(fmt::format("SY-{}: 0:00:00.01", n));
}

// A late start the morning after the change: each timer sends the times in
// its memory from both sides of it, each stored as the instant it was made.
TEST(ClockChangeNight, LateStartStoresEachTimeAsMade) {
    EngineFixture fx;
    in_helsinki(fx);
    synced(fx, 1, HEL_SYNC_DAY_BEFORE);
    synced(fx, 2, HEL_SYNC_AFTER);
    synced(fx, 3, HEL_SYNC_DAY_BEFORE);
    fx.feed("TX 3: ID T3");  // switched on again: its sync is no longer known
    ASSERT_EQ(fx.device(3)->syncAt, std::nullopt);

    fx.clock->set_now_us(HEL_LATE_START);
    const struct {
        uint32_t timer;
        const char* text;
        int64_t want;
    } cases[] = {
        {1, "03:50:00.25", 1729990200250000},  // 00:50 UTC, before the change
        {1, "04:10:00.25", 1729991400250000},  // 01:10 UTC, read 03:10 on a wall clock
        {1, "04:40:00.25", 1729993200250000},  // 01:40 UTC
        {1, "05:30:00.25", 1729996200250000},  // 02:30 UTC
        {1, "09:00:00.25", 1730008800250000},  // 06:00 UTC
        {2, "03:20:00.25", 1729992000250000},  // 01:20 UTC: the repeated hour's later pass
        {2, "04:00:00.25", 1729994400250000},  // 02:00 UTC
        {3, "03:20:00.25", 1729988400250000},  // as today: the repeated hour's earlier pass
        {3, "06:00:00.25", 1730001600250000},  // as today: 04:00 UTC
    };
    std::map<uint32_t, uint32_t> next;
    for (const auto& c : cases) {
        const uint32_t r = ++next[c.timer];
        fx.feed(time_payload(c.timer, r, std::to_string(c.timer * 100 + r), c.text));
    }
    std::vector<std::pair<uint32_t, int64_t>> want, got;
    for (const auto& c : cases) want.emplace_back(c.timer, c.want);
    for (const Record& r : fx.records()) got.emplace_back(r.deviceNum, r.microseconds);
    EXPECT_EQ(got, want);
}

// Copies of times stored under another reading of their text: by the
// version before this one (every time read in the zone), before a re-sync in
// the new offset, or before the timer's sync was cleared. A hole refilled, a
// fetch from record 1 and the same after the next day's purge store nothing
// twice, upload nothing twice and lose nothing.
struct ChangeNightRoad : PurgeRoad {
    ChangeNightRoad() {
        in_helsinki(fx);
        // Made at 00:20, 00:50, 01:10, 01:40, 02:30 and 06:00 UTC on a clock
        // set to summer time.
        memory = {{"101", "03:20:00.25"}, {"102", "03:50:00.25"}, {"103", "04:10:00.25"},
                  {"104", "04:40:00.25"}, {"105", "05:30:00.25"}, {"106", "09:00:00.25"}};
    }
    // Fetches from record 1 (an acknowledgement clears the position), and
    // again after the next day's purge.
    void fetch_from_1_and_after_the_purge() {
        feed("AK 1");
        poll();
        upload();
        at(HEL_NEXT_DAY);
        purge();
        feed("AK 1");
        poll();
    }
};

struct ChangeNightCase {
    const char* name;
    std::function<void(ChangeNightRoad&)> road;
};

void PrintTo(const ChangeNightCase& c, std::ostream* os) { *os << c.name; }

const ChangeNightCase CHANGE_NIGHT_CASES[] = {
    {"StoredByThePreviousVersion",
     [](ChangeNightRoad& t) {
         // Its folder: records 1 to 3 and 5 as it read them, in the zone
         // (records 3 and 5 an hour late); record 4's line was lost.
         const int64_t zone_read[] = {1729988400250000, 1729990200250000, 1729995000250000, 0, 1729999800250000};
         {
             std::lock_guard lock(t.fx.engine->store_mu);
             Store& s = t.fx.engine->store;
             for (uint32_t r : {1u, 2u, 3u, 5u}) {
                 Record rec{1, r, "1", t.memory[r - 1].first, zone_read[r - 1], HEL_LATE_START, "T",
                            RecordStatus::Local, std::nullopt};
                 add_record(s, std::move(rec));
                 ++t.stored[t.memory[r - 1].first + " " + t.memory[r - 1].second];
             }
             Device d{1, std::nullopt, 3u, t.memory[2].second, std::nullopt, "3:00:00 AM (adjusted 0:00:00.01)",
                      HEL_SYNC_DAY_BEFORE / 1000};
             add_device(s, std::move(d));
         }
         t.at(HEL_LATE_START + 60'000'000);
         t.poll();  // the hole refilled: record 4 is new, 5 is a copy
         t.upload();
         t.fetch_from_1_and_after_the_purge();
     }},
    {"ReSyncedAfterTheChange",
     [](ChangeNightRoad& t) {
         synced(t.fx, 1, HEL_SYNC_DAY_BEFORE);
         t.at(HEL_LATE_START);
         t.poll();
         t.upload();
         // Synced again in winter time; its memory keeps the summer texts.
         synced(t.fx, 1, HEL_LATE_START + 600'000'000);
         t.fetch_from_1_and_after_the_purge();
     }},
    {"SyncClearedBySwitchingOn",
     [](ChangeNightRoad& t) {
         synced(t.fx, 1, HEL_SYNC_DAY_BEFORE);
         t.at(HEL_LATE_START);
         t.poll();
         t.upload();
         t.feed("TX 1: ID T1");
         t.fetch_from_1_and_after_the_purge();
     }},
};

class ChangeNightRoads : public ::testing::TestWithParam<ChangeNightCase> {};

TEST_P(ChangeNightRoads, NothingStoredTwiceNoneLost) {
    ChangeNightRoad t;
    GetParam().road(t);
    t.upload();
    EXPECT_EQ(t.stored.size(), 6u);
    for (const auto& [time, count] : t.stored) EXPECT_EQ(count, 1) << "stored " << time;
    size_t uploaded = 0;
    for (const auto& [key, count] : t.uploaded) uploaded += static_cast<size_t>(count);
    EXPECT_EQ(uploaded, 6u);
    EXPECT_EQ(t.uploaded.size(), 6u);
}

INSTANTIATE_TEST_SUITE_P(Lines, ChangeNightRoads, ::testing::ValuesIn(CHANGE_NIGHT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// A re-sync on a change night, with times in the timers' memory from before
// it. Both timers were synced 20 hours before the change, on the old offset,
// and again 4 hours after it. Timer 1's records 3 and 4 were lost on the air
// before the re-sync (the program had 1, 2 and 5); timer 2's record 3 was
// made before the re-sync and fetched only after it. Record 6 of timer 1 and
// record 4 of timer 2 were made after the re-sync, on the new offset.
// Instants are written as Unix µs; the comments give the local wall time.

struct ResyncCase {
    const char* name;
    const char* zone;
    int64_t sync_us;    // the earlier sync, on the old offset
    int64_t resync_us;  // the re-sync, on the new one
    struct Time {
        uint32_t timer, record;
        const char* text;  // as the timer's clock showed it
        int64_t want;      // the instant it was made
    };
    std::vector<Time> times;
};

void PrintTo(const ResyncCase& c, std::ostream* os) { *os << c.name; }

const ResyncCase RESYNC_CASES[] = {
    // autumn: 04:00 EEST became 03:00 EET on 2024-10-27; re-sync at 07:00 EET
    {"Europe_Helsinki_autumn", "Europe/Helsinki", 1729918800000000, 1730005200000000,
     {
         {1, 1, "03:50:00.25", 1729990200250000},  // 10-27 03:50 EEST
         {1, 2, "04:05:00.25", 1729991100250000},  // 10-27 03:05 EET
         {1, 3, "07:35:00.25", 1730003700250000},  // 10-27 06:35 EET
         {1, 4, "07:40:00.25", 1730004000250000},  // 10-27 06:40 EET
         {1, 5, "07:45:00.25", 1730004300250000},  // 10-27 06:45 EET
         {1, 6, "07:05:00.25", 1730005500250000},  // 10-27 07:05 EET
         {2, 1, "01:00:00.25", 1729980000250000},  // 10-27 01:00 EEST
         {2, 2, "02:00:00.25", 1729983600250000},  // 10-27 02:00 EEST
         {2, 3, "06:00:00.25", 1729998000250000},  // 10-27 05:00 EET
         {2, 4, "07:10:00.25", 1730005800250000},  // 10-27 07:10 EET
     }},
    // spring: 02:00 EST became 03:00 EDT on 2024-03-10; re-sync at 07:00 EDT
    {"America_New_York_spring", "America/New_York", 1709982000000000, 1710068400000000,
     {
         {1, 1, "01:50:00.25", 1710053400250000},  // 03-10 01:50 EST
         {1, 2, "02:05:00.25", 1710054300250000},  // 03-10 03:05 EDT
         {1, 3, "05:35:00.25", 1710066900250000},  // 03-10 06:35 EDT
         {1, 4, "05:40:00.25", 1710067200250000},  // 03-10 06:40 EDT
         {1, 5, "05:45:00.25", 1710067500250000},  // 03-10 06:45 EDT
         {1, 6, "07:05:00.25", 1710068700250000},  // 03-10 07:05 EDT
         {2, 1, "23:00:00.25", 1710043200250000},  // 03-09 23:00 EST
         {2, 2, "00:00:00.25", 1710046800250000},  // 03-10 00:00 EST
         {2, 3, "04:00:00.25", 1710061200250000},  // 03-10 05:00 EDT
         {2, 4, "07:10:00.25", 1710069000250000},  // 03-10 07:10 EDT
     }},
    // autumn, 30 min: 02:00 +11 became 01:30 +1030 on 2024-04-07; re-sync at 05:30 +1030
    {"Australia_Lord_Howe_autumn", "Australia/Lord_Howe", 1712343600000000, 1712430000000000,
     {
         {1, 1, "01:50:00.25", 1712415000250000},  // 04-07 01:50 +11
         {1, 2, "02:05:00.25", 1712415900250000},  // 04-07 01:35 +1030
         {1, 3, "05:35:00.25", 1712428500250000},  // 04-07 05:05 +1030
         {1, 4, "05:40:00.25", 1712428800250000},  // 04-07 05:10 +1030
         {1, 5, "05:45:00.25", 1712429100250000},  // 04-07 05:15 +1030
         {1, 6, "05:35:00.25", 1712430300250000},  // 04-07 05:35 +1030
         {2, 1, "23:00:00.25", 1712404800250000},  // 04-06 23:00 +11
         {2, 2, "00:00:00.25", 1712408400250000},  // 04-07 00:00 +11
         {2, 3, "04:00:00.25", 1712422800250000},  // 04-07 03:30 +1030
         {2, 4, "05:40:00.25", 1712430600250000},  // 04-07 05:40 +1030
     }},
    // spring, skipped midnight: 00:00 EET became 01:00 EEST on 2024-03-31; re-sync at 05:00 EEST
    {"Asia_Beirut_spring", "Asia/Beirut", 1711764000000000, 1711850400000000,
     {
         {1, 1, "23:50:00.25", 1711835400250000},  // 03-30 23:50 EET
         {1, 2, "00:05:00.25", 1711836300250000},  // 03-31 01:05 EEST
         {1, 3, "03:35:00.25", 1711848900250000},  // 03-31 04:35 EEST
         {1, 4, "03:40:00.25", 1711849200250000},  // 03-31 04:40 EEST
         {1, 5, "03:45:00.25", 1711849500250000},  // 03-31 04:45 EEST
         {1, 6, "05:05:00.25", 1711850700250000},  // 03-31 05:05 EEST
         {2, 1, "21:00:00.25", 1711825200250000},  // 03-30 21:00 EET
         {2, 2, "22:00:00.25", 1711828800250000},  // 03-30 22:00 EET
         {2, 3, "02:00:00.25", 1711843200250000},  // 03-31 03:00 EEST
         {2, 4, "05:10:00.25", 1711851000250000},  // 03-31 05:10 EEST
     }},
    // spring, south: 02:00 AEST became 03:00 AEDT on 2024-10-06; re-sync at 07:00 AEDT
    {"Australia_Sydney_spring", "Australia/Sydney", 1728072000000000, 1728158400000000,
     {
         {1, 1, "01:50:00.25", 1728143400250000},  // 10-06 01:50 AEST
         {1, 2, "02:05:00.25", 1728144300250000},  // 10-06 03:05 AEDT
         {1, 3, "05:35:00.25", 1728156900250000},  // 10-06 06:35 AEDT
         {1, 4, "05:40:00.25", 1728157200250000},  // 10-06 06:40 AEDT
         {1, 5, "05:45:00.25", 1728157500250000},  // 10-06 06:45 AEDT
         {1, 6, "07:05:00.25", 1728158700250000},  // 10-06 07:05 AEDT
         {2, 1, "23:00:00.25", 1728133200250000},  // 10-05 23:00 AEST
         {2, 2, "00:00:00.25", 1728136800250000},  // 10-06 00:00 AEST
         {2, 3, "04:00:00.25", 1728151200250000},  // 10-06 05:00 AEDT
         {2, 4, "07:10:00.25", 1728159000250000},  // 10-06 07:10 AEDT
     }},
    // autumn: 02:00 EDT became 01:00 EST on 2024-11-03; re-sync at 05:00 EST
    {"America_New_York_autumn", "America/New_York", 1730541600000000, 1730628000000000,
     {
         {1, 1, "01:50:00.25", 1730613000250000},  // 11-03 01:50 EDT
         {1, 2, "02:05:00.25", 1730613900250000},  // 11-03 01:05 EST
         {1, 3, "05:35:00.25", 1730626500250000},  // 11-03 04:35 EST
         {1, 4, "05:40:00.25", 1730626800250000},  // 11-03 04:40 EST
         {1, 5, "05:45:00.25", 1730627100250000},  // 11-03 04:45 EST
         {1, 6, "05:05:00.25", 1730628300250000},  // 11-03 05:05 EST
         {2, 1, "23:00:00.25", 1730602800250000},  // 11-02 23:00 EDT
         {2, 2, "00:00:00.25", 1730606400250000},  // 11-03 00:00 EDT
         {2, 3, "04:00:00.25", 1730620800250000},  // 11-03 03:00 EST
         {2, 4, "05:10:00.25", 1730628600250000},  // 11-03 05:10 EST
     }},
};

class ResyncNight : public ::testing::TestWithParam<ResyncCase> {};

TEST_P(ResyncNight, EachTimeIsReadByTheSyncItWasMadeOn) {
    const ResyncCase& c = GetParam();
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restarted after the re-sync" : "one run");
        EngineFixture fx;
        fx.zone = Zone::named(c.zone).value();
        fx.engine = testing::make_counting_engine(fx.dir.path(), fx.clock, fx.zone, fx.logger, fx.notified);
        const auto send = [&](uint32_t timer, uint32_t record) {
            for (const auto& t : c.times)
                if (t.timer == timer && t.record == record)
                    fx.feed(time_payload(timer, record, std::to_string(timer * 100 + record), t.text));
        };
        const auto sync_both = [&](int64_t at) {
            fx.clock->set_now_us(at);
            fx.feed("SY-1: 0:00:00.01");
            fx.feed("SY-2: 0:00:00.01");
        };
        sync_both(c.sync_us);
        fx.clock->set_now_us(c.resync_us - 600'000'000);
        for (uint32_t r : {1u, 2u, 5u}) send(1, r);  // 3 and 4 lost
        for (uint32_t r : {1u, 2u}) send(2, r);
        sync_both(c.resync_us);
        if (restart) restart_engine(fx);
        // The next polls, from each timer's position on.
        fx.clock->set_now_us(c.resync_us + 1'200'000'000);
        for (uint32_t r = 2; r <= 6; ++r) send(1, r);
        for (uint32_t r = 2; r <= 4; ++r) send(2, r);

        std::map<std::pair<uint32_t, uint32_t>, int64_t> want, got;
        for (const auto& t : c.times) want[{t.timer, t.record}] = t.want;
        std::vector<Record> records = fx.records();
        for (const Record& r : records) got[{r.deviceNum, r.recordNum}] = r.microseconds;
        EXPECT_EQ(records.size(), c.times.size());
        EXPECT_EQ(got, want);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, ResyncNight, ::testing::ValuesIn(RESYNC_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// The edges of a re-sync that changed the offset, timer 1 alone: a pass just
// after the re-sync's confirmation, a timer that numbers from 1 again after
// an acknowledgement, and a time made on the old clock shortly before the
// re-sync and fetched after it. Each row runs once straight through and once
// with a restart after the re-sync; every time is stored as the instant it
// was made. Instants are Unix µs; the comments give the timer's clock.

struct Heard {
    int64_t at_us;  // handled at
    std::string payload;
    bool restart_after = false;  // the re-sync, after which the second run restarts
};

Heard sync_at(int64_t at_us) { return {at_us, "SY-1: 0:00:00.01"}; }
Heard resync_at(int64_t at_us) { return {at_us, "SY-1: 0:00:00.01", true}; }
Heard pass_at(int64_t at_us, uint32_t r, const char* bib, const char* text) {
    return {at_us, time_payload(1, r, bib, text)};
}

struct ResyncEdgeCase {
    const char* name;
    const char* zone;
    std::vector<Heard> heard;
    std::vector<std::pair<uint32_t, int64_t>> want;  // record number, instant made; in the order stored
};

void PrintTo(const ResyncEdgeCase& c, std::ostream* os) { *os << c.name; }

// (a) The re-sync's text left 0.6 s before its confirmation came back and
// reached the timer 0.3 s later, which set its clock to it: the clock runs
// behind by the radio's delay, and a pass made 0.1 s after the confirmation
// reads 0.2 s before it. It is stored as its clock read it, on the new offset.
// (b) After an acknowledgement the timer numbers from 1 again; its new records
// 1 and 2 were made before the re-sync, 3 and 4 after it.
// (c) Record 3 was made on the old clock 20 minutes before the re-sync and
// fetched 5 minutes after it, with record 4, made after it.
const ResyncEdgeCase RESYNC_EDGE_CASES[] = {
    // autumn: 04:00 EEST became 03:00 EET on 2024-10-27; synced at 10-26 13:00
    // EEST, re-synced at 10-27 07:00 EET
    {"Europe_Helsinki_autumn_pass_just_after_the_confirmation", "Europe/Helsinki",
     {sync_at(1729936800000000), pass_at(1729940402000000, 1, "101", "14:00:00.25"),  // 10-26 14:00 EEST
      resync_at(1730005200000000), pass_at(1730005202000000, 2, "102", "06:59:59.80")},  // 10-27 06:59:59.8 EET
     {{1, 1729940400250000}, {2, 1730005199800000}}},
    {"Europe_Helsinki_autumn_numbered_afresh_after_an_acknowledgement", "Europe/Helsinki",
     {sync_at(1729936800000000), pass_at(1729944602000000, 1, "101", "15:10:00.25"),  // 10-26 EEST
      pass_at(1729945202000000, 2, "102", "15:20:00.25"), pass_at(1729945802000000, 3, "103", "15:30:00.25"),
      pass_at(1729946402000000, 4, "104", "15:40:00.25"), pass_at(1729947002000000, 5, "105", "15:50:00.25"),
      {1729998000000000, "AK 1"},                                                       // 10-27 06:00 EEST
      pass_at(1729999802000000, 1, "201", "06:30:00.25"), pass_at(1730000402000000, 2, "202", "06:40:00.25"),
      resync_at(1730005200000000), pass_at(1730006700000000, 2, "202", "06:40:00.25"),
      pass_at(1730006700000000, 3, "203", "07:10:00.25"), pass_at(1730006700000000, 4, "204", "07:20:00.25")},  // EET
     {{1, 1729944600250000}, {2, 1729945200250000}, {3, 1729945800250000}, {4, 1729946400250000},
      {5, 1729947000250000}, {1, 1729999800250000}, {2, 1730000400250000}, {3, 1730005800250000},
      {4, 1730006400250000}}},
    // The same seen without an acknowledgement: records 7 to 9 were had past
    // a hole at 6; the timer's new record 5 differs from the one had, and
    // its new record 1 from the stored one.
    {"Europe_Helsinki_autumn_numbered_afresh_seen_by_a_changed_record", "Europe/Helsinki",
     {sync_at(1729936800000000), pass_at(1729944602000000, 1, "101", "15:10:00.25"),  // 10-26 EEST
      pass_at(1729945202000000, 2, "102", "15:20:00.25"), pass_at(1729945802000000, 3, "103", "15:30:00.25"),
      pass_at(1729946402000000, 4, "104", "15:40:00.25"), pass_at(1729947002000000, 5, "105", "15:50:00.25"),
      pass_at(1729948202000000, 7, "107", "16:10:00.25"), pass_at(1729948802000000, 8, "108", "16:20:00.25"),
      pass_at(1729949402000000, 9, "109", "16:30:00.25"),
      pass_at(1730001300000000, 5, "205", "06:50:00.25"),                               // 10-27 EEST
      pass_at(1730001300000000, 1, "201", "06:10:00.25"), pass_at(1730001300000000, 2, "202", "06:20:00.25"),
      pass_at(1730001300000000, 3, "203", "06:30:00.25"), pass_at(1730001300000000, 4, "204", "06:40:00.25"),
      pass_at(1730001300000000, 5, "205", "06:50:00.25"), resync_at(1730005200000000),
      pass_at(1730006700000000, 5, "205", "06:50:00.25"), pass_at(1730006700000000, 6, "206", "07:10:00.25"),
      pass_at(1730006700000000, 7, "207", "07:20:00.25")},                              // 10-27 EET
     {{1, 1729944600250000}, {2, 1729945200250000}, {3, 1729945800250000}, {4, 1729946400250000},
      {5, 1729947000250000}, {7, 1729948200250000}, {8, 1729948800250000}, {9, 1729949400250000},
      {1, 1729998600250000}, {2, 1729999200250000}, {3, 1729999800250000}, {4, 1730000400250000},
      {5, 1730001000250000}, {6, 1730005800250000}, {7, 1730006400250000}}},
    {"Europe_Helsinki_autumn_made_before_the_resync_fetched_after", "Europe/Helsinki",
     {sync_at(1729936800000000), pass_at(1729994402000000, 1, "101", "05:00:00.25"),  // 10-27 EEST
      pass_at(1729998002000000, 2, "102", "06:00:00.25"), resync_at(1730005200000000),
      pass_at(1730005500000000, 3, "103", "07:40:00.25"),   // 10-27 07:40 EEST
      pass_at(1730005500000000, 4, "104", "07:03:00.25")},  // 10-27 07:03 EET
     {{1, 1729994400250000}, {2, 1729998000250000}, {3, 1730004000250000}, {4, 1730005380250000}}},

    // spring: 02:00 EST became 03:00 EDT on 2024-03-10; synced at 03-09 11:00
    // EST, re-synced at 03-10 07:00 EDT
    {"America_New_York_spring_pass_just_after_the_confirmation", "America/New_York",
     {sync_at(1710000000000000), pass_at(1710003602000000, 1, "101", "12:00:00.25"),  // 03-09 12:00 EST
      resync_at(1710068400000000), pass_at(1710068402000000, 2, "102", "06:59:59.80")},  // 03-10 06:59:59.8 EDT
     {{1, 1710003600250000}, {2, 1710068399800000}}},
    {"America_New_York_spring_numbered_afresh_after_an_acknowledgement", "America/New_York",
     {sync_at(1710000000000000), pass_at(1710007802000000, 1, "101", "13:10:00.25"),  // 03-09 EST
      pass_at(1710008402000000, 2, "102", "13:20:00.25"), pass_at(1710009002000000, 3, "103", "13:30:00.25"),
      pass_at(1710009602000000, 4, "104", "13:40:00.25"), pass_at(1710010202000000, 5, "105", "13:50:00.25"),
      {1710061200000000, "AK 1"},                                                       // 03-10 04:00 EST
      pass_at(1710063002000000, 1, "201", "04:30:00.25"), pass_at(1710063602000000, 2, "202", "04:40:00.25"),
      resync_at(1710068400000000), pass_at(1710069900000000, 2, "202", "04:40:00.25"),
      pass_at(1710069900000000, 3, "203", "07:10:00.25"), pass_at(1710069900000000, 4, "204", "07:20:00.25")},  // EDT
     {{1, 1710007800250000}, {2, 1710008400250000}, {3, 1710009000250000}, {4, 1710009600250000},
      {5, 1710010200250000}, {1, 1710063000250000}, {2, 1710063600250000}, {3, 1710069000250000},
      {4, 1710069600250000}}},
    {"America_New_York_spring_made_before_the_resync_fetched_after", "America/New_York",
     {sync_at(1710000000000000), pass_at(1710057602000000, 1, "101", "03:00:00.25"),  // 03-10 EST
      pass_at(1710061202000000, 2, "102", "04:00:00.25"), resync_at(1710068400000000),
      pass_at(1710068700000000, 3, "103", "05:40:00.25"),   // 03-10 05:40 EST
      pass_at(1710068700000000, 4, "104", "07:03:00.25")},  // 03-10 07:03 EDT
     {{1, 1710057600250000}, {2, 1710061200250000}, {3, 1710067200250000}, {4, 1710068580250000}}},

    // autumn, 30 minutes: 02:00 +11 became 01:30 +1030 on 2024-04-07; synced
    // at 04-06 10:00 +11, re-synced at 04-07 05:30 +1030
    {"Australia_Lord_Howe_autumn_pass_just_after_the_confirmation", "Australia/Lord_Howe",
     {sync_at(1712358000000000), pass_at(1712361602000000, 1, "101", "11:00:00.25"),  // 04-06 11:00 +11
      resync_at(1712430000000000), pass_at(1712430002000000, 2, "102", "05:29:59.80")},  // 04-07 05:29:59.8 +1030
     {{1, 1712361600250000}, {2, 1712429999800000}}},
    {"Australia_Lord_Howe_autumn_numbered_afresh_after_an_acknowledgement", "Australia/Lord_Howe",
     {sync_at(1712358000000000), pass_at(1712369402000000, 1, "101", "13:10:00.25"),  // 04-06 +11
      pass_at(1712370002000000, 2, "102", "13:20:00.25"), pass_at(1712370602000000, 3, "103", "13:30:00.25"),
      pass_at(1712371202000000, 4, "104", "13:40:00.25"), pass_at(1712371802000000, 5, "105", "13:50:00.25"),
      {1712422800000000, "AK 1"},                                                       // 04-07 04:00 +11
      pass_at(1712424602000000, 1, "201", "04:30:00.25"), pass_at(1712425202000000, 2, "202", "04:40:00.25"),
      resync_at(1712430000000000), pass_at(1712431500000000, 2, "202", "04:40:00.25"),
      pass_at(1712431500000000, 3, "203", "05:40:00.25"), pass_at(1712431500000000, 4, "204", "05:50:00.25")},  // +1030
     {{1, 1712369400250000}, {2, 1712370000250000}, {3, 1712370600250000}, {4, 1712371200250000},
      {5, 1712371800250000}, {1, 1712424600250000}, {2, 1712425200250000}, {3, 1712430600250000},
      {4, 1712431200250000}}},
    {"Australia_Lord_Howe_autumn_made_before_the_resync_fetched_after", "Australia/Lord_Howe",
     {sync_at(1712358000000000), pass_at(1712419202000000, 1, "101", "03:00:00.25"),  // 04-07 +11
      pass_at(1712422802000000, 2, "102", "04:00:00.25"), resync_at(1712430000000000),
      pass_at(1712430300000000, 3, "103", "05:40:00.25"),   // 04-07 05:40 +11
      pass_at(1712430300000000, 4, "104", "05:33:00.25")},  // 04-07 05:33 +1030
     {{1, 1712419200250000}, {2, 1712422800250000}, {3, 1712428800250000}, {4, 1712430180250000}}},

    // spring, 30 minutes: 02:00 +1030 became 02:30 +11 on 2024-10-06; synced
    // at 10-05 09:30 +1030, re-synced at 10-06 06:00 +11
    {"Australia_Lord_Howe_spring_pass_just_after_the_confirmation", "Australia/Lord_Howe",
     {sync_at(1728082800000000), pass_at(1728086402000000, 1, "101", "10:30:00.25"),  // 10-05 10:30 +1030
      resync_at(1728154800000000), pass_at(1728154802000000, 2, "102", "05:59:59.80")},  // 10-06 05:59:59.8 +11
     {{1, 1728086400250000}, {2, 1728154799800000}}},
    {"Australia_Lord_Howe_spring_numbered_afresh_after_an_acknowledgement", "Australia/Lord_Howe",
     {sync_at(1728082800000000), pass_at(1728094202000000, 1, "101", "12:40:00.25"),  // 10-05 +1030
      pass_at(1728094802000000, 2, "102", "12:50:00.25"), pass_at(1728095402000000, 3, "103", "13:00:00.25"),
      pass_at(1728096002000000, 4, "104", "13:10:00.25"), pass_at(1728096602000000, 5, "105", "13:20:00.25"),
      {1728147600000000, "AK 1"},                                                       // 10-06 03:30 +1030
      pass_at(1728149402000000, 1, "201", "04:00:00.25"), pass_at(1728150002000000, 2, "202", "04:10:00.25"),
      resync_at(1728154800000000), pass_at(1728156300000000, 2, "202", "04:10:00.25"),
      pass_at(1728156300000000, 3, "203", "06:10:00.25"), pass_at(1728156300000000, 4, "204", "06:20:00.25")},  // +11
     {{1, 1728094200250000}, {2, 1728094800250000}, {3, 1728095400250000}, {4, 1728096000250000},
      {5, 1728096600250000}, {1, 1728149400250000}, {2, 1728150000250000}, {3, 1728155400250000},
      {4, 1728156000250000}}},
    {"Australia_Lord_Howe_spring_made_before_the_resync_fetched_after", "Australia/Lord_Howe",
     {sync_at(1728082800000000), pass_at(1728144002000000, 1, "101", "02:30:00.25"),  // 10-06 +1030
      pass_at(1728147602000000, 2, "102", "03:30:00.25"), resync_at(1728154800000000),
      pass_at(1728155100000000, 3, "103", "05:10:00.25"),   // 10-06 05:10 +1030
      pass_at(1728155100000000, 4, "104", "06:03:00.25")},  // 10-06 06:03 +11
     {{1, 1728144000250000}, {2, 1728147600250000}, {3, 1728153600250000}, {4, 1728154980250000}}},
};

class ResyncEdges : public ::testing::TestWithParam<ResyncEdgeCase> {};

TEST_P(ResyncEdges, EachTimeAtTheInstantItWasMade) {
    const ResyncEdgeCase& c = GetParam();
    for (const bool restart : {false, true}) {
        SCOPED_TRACE(restart ? "restarted after the re-sync" : "one run");
        EngineFixture fx;
        fx.zone = Zone::named(c.zone).value();
        fx.engine = testing::make_counting_engine(fx.dir.path(), fx.clock, fx.zone, fx.logger, fx.notified);
        for (const Heard& h : c.heard) {
            fx.clock->set_now_us(h.at_us);
            fx.feed(h.payload);
            if (restart && h.restart_after) restart_engine(fx);
        }
        std::vector<std::pair<uint32_t, int64_t>> got;
        for (const Record& r : fx.records()) got.emplace_back(r.recordNum, r.microseconds);
        EXPECT_EQ(got, c.want);
    }
}

INSTANTIATE_TEST_SUITE_P(Lines, ResyncEdges, ::testing::ValuesIn(RESYNC_EDGE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A timer never synced, its clock set by hand to summer time, is synced for
// the first time the morning after the change: a time it made before, in
// the night, is read as the zone reads it; one made after, by the sync.
TEST(FirstSync, AfterTheChangeReadsEarlierTimesInTheZone) {
    EngineFixture fx;
    in_helsinki(fx);
    fx.clock->set_now_us(1730001600000000);                   // 10-27 04:00 UTC
    fx.feed(time_payload(5, 1, "501", "01:00:00.25"));        // 10-26 22:00 UTC, 01:00 EEST
    synced(fx, 5, 1730005200000000);                          // 10-27 05:00 UTC, 07:00 EET
    fx.clock->set_now_us(1730006400000000);                   // 05:20 UTC
    fx.feed(time_payload(5, 2, "502", "02:30:00.25"));        // made 10-26 23:30 UTC, 02:30 EEST
    fx.feed(time_payload(5, 3, "503", "07:10:00.25"));        // made 05:10 UTC, 07:10 EET
    std::vector<int64_t> got;
    for (const Record& r : fx.records()) got.push_back(r.microseconds);
    EXPECT_EQ(got, (std::vector<int64_t>{1729980000250000, 1729985400250000, 1730005800250000}));
}

// What is kept of the sync before a re-sync: only across a change of offset,
// through further syncs in the new offset and a switch-on, until the timer
// shows that its memory holds no times on the old clock that were not had
// (it re-stamped them, has no record from the one asked for on, or numbers
// its records anew).
TEST(EarlierSync, KeptUntilTheTimerDropsItsOldTimes) {
    EngineFixture fx;
    in_helsinki(fx);
    constexpr int64_t S1 = HEL_SYNC_DAY_BEFORE / 1000, S2 = HEL_SYNC_AFTER / 1000;  // Unix ms
    struct Kept {
        std::optional<int64_t> at, until;
        std::optional<uint32_t> record;
        bool operator==(const Kept&) const = default;
    };
    const auto kept = [&](uint32_t n) {
        const Device d = fx.device(n).value();
        return Kept{d.earlierSyncAt, d.earlierSyncUntil, d.earlierSyncRecord};
    };
    const Kept none{};
    const auto sync_all = [&](int64_t at_us) {
        for (uint32_t n = 1; n <= 4; ++n) synced(fx, n, at_us);
    };

    sync_all(HEL_SYNC_DAY_BEFORE);
    fx.clock->set_now_us(HEL_SYNC_DAY_BEFORE + 3'600'000'000);
    for (uint32_t n = 1; n <= 4; ++n) {
        fx.feed(time_payload(n, 1, "101", "04:00:00.25"));
        fx.feed(time_payload(n, 2, "102", "04:10:00.25"));
    }
    sync_all(HEL_SYNC_DAY_BEFORE + 7'200'000'000);  // the same offset: reads alike
    EXPECT_EQ(kept(1), none);
    EXPECT_EQ(fx.device(1)->highestRecord, 2u);

    sync_all(HEL_SYNC_AFTER);
    const Kept before_change{S1 + 7'200'000, S2, 2u};
    EXPECT_EQ(kept(1), before_change);
    sync_all(HEL_SYNC_AFTER + 3'600'000'000);  // again in winter time
    EXPECT_EQ(kept(1), before_change);
    fx.feed("TX 1: ID T1");
    EXPECT_EQ(fx.device(1)->syncAt, std::nullopt);
    EXPECT_EQ(kept(1), before_change);

    // Timer 1 re-stamps its last record within a keep-times sync's window.
    {
        auto run = lock_run_state(*fx.engine);
        fx.engine->run.sync_pending[1] = {now_ms(*fx.engine) + 30'000, 2u};
    }
    fx.feed(time_payload(1, 2, "102", "03:10:00.25"));
    EXPECT_EQ(kept(1), none);
    // Timer 2's last record comes back changed with no sync pending.
    fx.feed(time_payload(2, 2, "102", "03:10:00.25"));
    EXPECT_EQ(kept(2), none);
    // Timer 3 numbers again from 1.
    EXPECT_EQ(kept(3), before_change);
    fx.feed(time_payload(3, 1, "301", "05:00:00.25"));
    EXPECT_EQ(kept(3), none);
    EXPECT_EQ(fx.device(3)->highestRecord, 1u);
    // Timer 4 has no record from the one asked for on: what it makes next
    // is numbered from 1.
    EXPECT_EQ(kept(4), before_change);
    fx.feed("AK 4");
    EXPECT_EQ(kept(4), none);
    EXPECT_EQ(fx.device(4)->highestRecord, std::nullopt);
}

// ---------------------------------------------------------------------------
// Re-stamped last record after a clock sync.

struct RestampCase {
    const char* name;
    std::optional<std::pair<int64_t, uint32_t>> pending;  // deadline offset from now (ms), record
    const char* bib;                                       // of the re-sent record 5
    bool stored_before;                                    // record 5 is among the stored times
    bool accepted;
    bool pending_left;
};

void PrintTo(const RestampCase& c, std::ostream* os) { *os << c.name; }

class Restamp : public ::testing::TestWithParam<RestampCase> {};

TEST_P(Restamp, AcceptsOnlyTheProtectedUnchangedPass) {
    const RestampCase& c = GetParam();
    EngineFixture fx;
    if (c.stored_before) {
        position(fx, 3, 4, "10:00:04.00");
        fx.feed(time_payload(3, 5, "105", "10:00:00.12"));
    } else {
        position(fx, 3, 5, "10:00:00.12");
    }
    if (c.pending) {
        auto run = lock_run_state(*fx.engine);
        fx.engine->run.sync_pending[3] = {START_MS + c.pending->first, c.pending->second};
    }
    const auto records_before = fx.records();
    const int notified_before = fx.notified->load();

    const Logs logs = fx.feed(time_payload(3, 5, c.bib, "10:00:09.00"));

    const Device d = *fx.device(3);
    if (c.accepted) {
        EXPECT_THAT(logs, ElementsAre("INFO Device 3 re-stamped its records after sync (record 5: 10:00:00.12 "
                                      "\u2192 10:00:09.00); keeping original times"));
        EXPECT_EQ(d.lastRecord, 5u);
        EXPECT_EQ(d.lastTime, "10:00:09.00");
    } else {
        EXPECT_THAT(logs, ElementsAre("WARN Out of sync with device 3, re-fetching from beginning"));
        EXPECT_EQ(d.lastRecord, std::nullopt);
        EXPECT_EQ(d.lastTime, std::nullopt);
    }
    EXPECT_EQ(fx.records(), records_before);  // the stored times keep their values
    EXPECT_EQ(fx.notified->load(), notified_before);
    EXPECT_EQ(fx.run().sync_pending.count(3), c.pending_left ? 1u : 0u);
}

const RestampCase RESTAMP_CASES[] = {
    {"no_sync_pending", std::nullopt, "105", true, false, false},
    {"within_deadline", std::pair<int64_t, uint32_t>{30'000, 5}, "105", true, true, false},
    {"at_deadline", std::pair<int64_t, uint32_t>{0, 5}, "105", true, true, false},
    {"after_deadline", std::pair<int64_t, uint32_t>{-1, 5}, "105", true, false, false},
    {"other_record_protected", std::pair<int64_t, uint32_t>{30'000, 4}, "105", true, false, true},
    {"bib_changed", std::pair<int64_t, uint32_t>{30'000, 5}, "999", true, false, true},
    {"record_not_stored_here", std::pair<int64_t, uint32_t>{30'000, 5}, "999", false, true, false},
};

INSTANTIATE_TEST_SUITE_P(Lines, Restamp, ::testing::ValuesIn(RESTAMP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Restamp, FollowingCopiesAreRepeatsOrOutOfSync) {
    EngineFixture fx;
    position(fx, 3, 4, "10:00:04.00");
    fx.feed(time_payload(3, 5, "105", "10:00:00.12"));
    {
        auto run = lock_run_state(*fx.engine);
        fx.engine->run.sync_pending[3] = {START_MS + 30'000, 5};
    }
    EXPECT_EQ(fx.feed(time_payload(3, 5, "105", "10:00:09.00")).size(), 1u);
    EXPECT_THAT(fx.feed(time_payload(3, 5, "105", "10:00:09.00")), IsEmpty());
    EXPECT_THAT(fx.feed(time_payload(3, 5, "105", "10:00:11.00")),
                ElementsAre("WARN Out of sync with device 3, re-fetching from beginning"));
    ASSERT_EQ(fx.records().size(), 1u);
    EXPECT_EQ(fx.records()[0].microseconds, 1'717'228'800'120'000);
}

TEST(Restamp, ComparesTheLastAcquiredCopyOfTheRecord) {
    EngineFixture fx;
    // Record 5 stored twice under different times: first bib A, later bib B.
    position(fx, 3, 4, "10:00:04.00");
    fx.feed(time_payload(3, 5, "A", "10:00:00.10"));
    position(fx, 3, 4, "10:00:04.00");
    fx.clock->advance_ms(10);
    fx.feed(time_payload(3, 5, "B", "10:00:00.20"));
    ASSERT_EQ(fx.records().size(), 2u);
    const auto pend = [&] {
        auto run = lock_run_state(*fx.engine);
        fx.engine->run.sync_pending[3] = {START_MS + 30'000, 5};
    };
    pend();
    EXPECT_THAT(fx.feed(time_payload(3, 5, "A", "10:00:09.00")),
                ElementsAre("WARN Out of sync with device 3, re-fetching from beginning"));

    // Once the later copy is gone (an upload purge), the earlier one counts.
    {
        std::lock_guard lock(fx.engine->store_mu);
        auto& recs = fx.engine->store.records;
        recs.erase(std::remove_if(recs.begin(), recs.end(), [](const Record& r) { return r.enteredBib == "B"; }),
                   recs.end());
        invalidate_record_index(fx.engine->store);
    }
    position(fx, 3, 5, "10:00:00.20");
    EXPECT_EQ(fx.feed(time_payload(3, 5, "A", "10:00:09.00")).at(0).rfind("INFO Device 3 re-stamped", 0), 0u);
}

TEST(RecordIndex, FindsTheLastAcquiredAndSurvivesUnannouncedRemoval) {
    testing::TempDir dir;
    Store store;
    store.data_dir = dir.path();
    const auto rec = [](uint32_t n, uint32_t r, int64_t acquired, std::string bib) {
        return Record{n, r, "1", std::move(bib), acquired, acquired, "T", RecordStatus::Local, std::nullopt};
    };
    EXPECT_EQ(find_last_acquired(store, 3, 5), nullptr);
    EXPECT_TRUE(add_record(store, rec(3, 5, 200, "first")));
    EXPECT_TRUE(add_record(store, rec(3, 5, 100, "older")));
    EXPECT_TRUE(add_record(store, rec(3, 5, 200, "equal, later in the list")));
    EXPECT_TRUE(add_record(store, rec(4, 5, 999, "other timer")));
    EXPECT_FALSE(add_record(store, rec(3, 9, 200, "first")));  // same key, another number
    ASSERT_NE(find_last_acquired(store, 3, 5), nullptr);
    EXPECT_EQ(find_last_acquired(store, 3, 5)->enteredBib, "equal, later in the list");

    // Records removed without telling the index: it notices and rebuilds.
    store.records.erase(store.records.begin() + 2);
    EXPECT_EQ(find_last_acquired(store, 3, 5)->enteredBib, "first");
    store.records.clear();
    EXPECT_EQ(find_last_acquired(store, 3, 5), nullptr);
    // Loaded records (no index yet).
    store.records.push_back(rec(3, 5, 1, "loaded"));
    EXPECT_EQ(find_last_acquired(store, 3, 5)->enteredBib, "loaded");
}

// ---------------------------------------------------------------------------
// The timer's position over whole poll cycles. The timer holds records 1..9;
// a poll asks from lastRecord (or 1) and the timer answers every record from
// there on. The first cycle's answer arrives as the row says (lines lost,
// repeated, reordered); later cycles arrive intact.

std::string record_time(uint32_t k) { return fmt::format("10:00:{:02}.50", k); }
std::string record_line(uint32_t k) { return time_payload(3, k, std::to_string(100 + k), record_time(k)); }

struct OrderCase {
    const char* name;
    uint32_t stored;                 // records 1..stored already stored
    std::optional<uint32_t> at;      // initial position (nullopt: known timer without position)
    bool known;                      // timer in the table before the first line
    std::vector<uint32_t> first;     // the first cycle's answer as it arrives
    int settled_after;               // cycles until all 9 stored and positioned at 9
};

void PrintTo(const OrderCase& c, std::ostream* os) { *os << c.name; }

class ArrivalOrder : public ::testing::TestWithParam<OrderCase> {};

TEST_P(ArrivalOrder, EveryTimeStoredOnceAndPositionReachesTheEnd) {
    const OrderCase& c = GetParam();
    EngineFixture fx;
    if (c.known) {
        for (uint32_t k = 1; k <= c.stored; ++k) fx.feed(record_line(k));
        position(fx, 3, c.at, c.at ? std::optional(record_time(*c.at)) : std::nullopt);
    }
    fx.new_logs();

    std::map<uint32_t, int> stored_logs;
    const auto run_lines = [&](const std::vector<uint32_t>& ks) {
        for (uint32_t k : ks) {
            for (const auto& l : fx.feed(record_line(k))) {
                if (l.rfind("INFO Stored record", 0) == 0) ++stored_logs[k];
            }
        }
    };
    const auto settled = [&] {
        const auto d = fx.device(3);
        return d && d->lastRecord == 9u && d->lastTime == record_time(9) && fx.records().size() == 9;
    };

    run_lines(c.first);
    int cycles = 1;
    while (!settled() && cycles < 5) {
        const auto d = fx.device(3);
        const uint32_t from = d && d->lastRecord ? *d->lastRecord : 1;
        std::vector<uint32_t> answer;
        for (uint32_t k = from; k <= 9; ++k) answer.push_back(k);
        run_lines(answer);
        ++cycles;
    }
    EXPECT_EQ(cycles, c.settled_after);
    ASSERT_TRUE(settled());

    std::vector<uint32_t> numbers;
    for (const auto& r : fx.records()) numbers.push_back(r.recordNum);
    std::sort(numbers.begin(), numbers.end());
    EXPECT_EQ(numbers, (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7, 8, 9}));
    for (uint32_t k = c.stored + 1; k <= 9; ++k) EXPECT_EQ(stored_logs[k], 1) << "record " << k;

    // Settled: the next poll's answer (record 9 again) changes nothing.
    EXPECT_THAT(fx.feed(record_line(9)), IsEmpty());
}

const OrderCase ORDER_CASES[] = {
    {"seven_lost", 6, 6, true, {6, 8, 9}, 2},
    {"eight_before_seven", 6, 6, true, {6, 8, 7, 9}, 2},
    {"lines_repeated", 6, 6, true, {6, 7, 7, 8, 8, 9, 9}, 1},
    {"last_line_lost", 6, 6, true, {6, 7, 8}, 2},
    {"all_but_the_repeat_lost", 6, 6, true, {6}, 2},
    {"two_holes", 6, 6, true, {6, 8}, 2},
    {"late_lines_of_an_earlier_answer", 6, 6, true, {6, 7, 8, 9, 3, 4}, 1},
    {"answer_outlasting_the_poll_wait", 0, std::nullopt, false, {1, 2, 3, 4, 5, 3, 4, 5, 6, 7, 8, 9}, 1},
    {"fresh_timer_first_line_dropped", 0, std::nullopt, false, {2, 3, 4, 5, 6, 7, 8, 9}, 2},
    {"known_timer_first_line_dropped", 0, std::nullopt, true, {2, 3, 4, 5, 6, 7, 8, 9}, 2},
    {"position_line_dropped", 6, 6, true, {7, 8, 9}, 1},
    {"reversed", 0, std::nullopt, false, {9, 8, 7, 6, 5, 4, 3, 2, 1}, 2},
    {"refetch_over_stored_times_only", 9, std::nullopt, true, {1, 2, 3, 4, 5, 6, 7, 8, 9}, 1},
};

INSTANTIATE_TEST_SUITE_P(Lines, ArrivalOrder, ::testing::ValuesIn(ORDER_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// A timer positioned at record 6 with records 1..6 stored; the lines of one
// or more answers arrive as the row says. Each row: the exact log, where
// the position ends and how many times are stored.

struct GapCase {
    const char* name;
    std::vector<std::string> lines;  // payloads
    Logs logs;
    std::optional<uint32_t> position;
    size_t stored;
};

void PrintTo(const GapCase& c, std::ostream* os) { *os << c.name; }

class Gaps : public ::testing::TestWithParam<GapCase> {};

TEST_P(Gaps, LogOnceKeepThePositionAndFillTheHole) {
    const GapCase& c = GetParam();
    EngineFixture fx;
    for (uint32_t k = 1; k <= 6; ++k) fx.feed(record_line(k));
    fx.new_logs();
    Logs logs;
    for (const auto& line : c.lines)
        for (auto& l : fx.feed(line)) logs.push_back(l);
    EXPECT_EQ(logs, c.logs);
    EXPECT_EQ(fx.device(3)->lastRecord, c.position);
    EXPECT_EQ(fx.records().size(), c.stored);
}

std::vector<std::string> lines_of(std::initializer_list<uint32_t> ks) {
    std::vector<std::string> out;
    for (uint32_t k : ks) out.push_back(record_line(k));
    return out;
}

std::string stored_log(uint32_t k) {
    return fmt::format("INFO Stored record: Device 3, Record {}, Bib {}, Time {}", k, 100 + k, record_time(k));
}

const GapCase GAP_CASES[] = {
    // The next poll asks for record 6 again: 6 is a repeat, 7 fills the hole
    // and the stored 8 moves the position on.
    {"gap_then_the_missing_record", lines_of({8, 6, 7, 8}),
     {"WARN Unexpected record number: 8 (expected 7), fetching the missing records again", stored_log(8), stored_log(7)},
     8, 8},
    {"gap_inside_a_long_answer", lines_of({6, 7, 9, 10, 11, 12}),
     {stored_log(7), "WARN Unexpected record number: 9 (expected 8), fetching the missing records again", stored_log(9),
      stored_log(10), stored_log(11), stored_log(12)},
     7, 11},
    {"same_hole_in_the_next_answer_logs_nothing_more", lines_of({6, 8, 9, 6, 8, 9, 6, 7, 8, 9}),
     {"WARN Unexpected record number: 8 (expected 7), fetching the missing records again", stored_log(8), stored_log(9),
      stored_log(7)},
     9, 9},
    {"a_new_hole_after_the_first_is_filled", lines_of({6, 8, 6, 7, 8, 10}),
     {"WARN Unexpected record number: 8 (expected 7), fetching the missing records again", stored_log(8), stored_log(7),
      "WARN Unexpected record number: 10 (expected 9), fetching the missing records again", stored_log(10)},
     8, 9},
    {"lower_number_with_a_stored_time", lines_of({2, 3}), {}, 6, 6},
    {"lower_number_with_a_new_time_resets",
     {time_payload(3, 2, "777", "11:30:00.00")},
     {"WARN Unexpected record number: 2 (expected 7), resetting to start",
      "INFO Stored record: Device 3, Record 2, Bib 777, Time 11:30:00.00"},
     std::nullopt, 7},
};

INSTANTIATE_TEST_SUITE_P(Lines, Gaps, ::testing::ValuesIn(GAP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------
// Acknowledgements, identity, battery and sync confirmations: state.

TEST(Ack, ClearsThePositionAndLogsOncePerCatchUp) {
    EngineFixture fx;
    position(fx, 4, 7, "10:00:07.00");
    EXPECT_THAT(fx.feed("AK4"), ElementsAre("INFO Device 4 responded with AK (no more records)"));
    Device d = *fx.device(4);
    EXPECT_EQ(d.lastRecord, std::nullopt);
    EXPECT_EQ(d.lastTime, std::nullopt);
    EXPECT_EQ(d.lastDay, std::nullopt);
    EXPECT_EQ(fx.run().caught_up.at(4), true);

    position(fx, 4, 7, "10:00:07.00");
    EXPECT_THAT(fx.feed("AK 4"), IsEmpty());
    EXPECT_EQ(fx.device(4)->lastRecord, std::nullopt);

    fx.feed(time_payload(4, 1, "1", "10:00:01.00"));
    EXPECT_EQ(fx.run().caught_up.at(4), false);
    EXPECT_THAT(fx.feed("AK4"), ElementsAre("INFO Device 4 responded with AK (no more records)"));
    EXPECT_EQ(fx.notified->load(), 1);  // the stored time only

    // An empty timer answers every poll so: the timers file is not written
    // again for it.
    {
        std::lock_guard lock(fx.engine->store_mu);
        fx.engine->store.devices_dirty = false;
    }
    fx.feed("AK 4");
    std::lock_guard lock(fx.engine->store_mu);
    EXPECT_FALSE(fx.engine->store.devices_dirty);
}

TEST(Status, IdentityRewritesTheEntryAndClearsTheSyncConfirmation) {
    EngineFixture fx;
    position(fx, 3, 5, "10:00:05.00");
    {
        std::lock_guard lock(fx.engine->store_mu);
        set_sync_time(fx.engine->store, 3, "1:00:00 PM (adjusted 0:00:01.25)", START_MS - 1);
        find_device(fx.engine->store, 3)->deviceID = "OLD";
    }
    EXPECT_THAT(fx.feed("TX 3: ID   A1B2  "), ElementsAre("INFO TX 3: ID A1B2"));
    EXPECT_EQ(*fx.device(3), (Device{3, "A1B2", 5u, "10:00:05.00", "2024-06-01T08:00:00.000Z", std::nullopt,
                                     std::nullopt}));
    EXPECT_EQ(fx.devices().size(), 1u);
    EXPECT_EQ(fx.notified->load(), 1);
}

TEST(Status, BatteryWarningWindow) {
    EngineFixture fx;
    fx.feed("TX 3: Low Battery");
    fx.clock->advance_ms(30'000);
    EXPECT_THAT(fx.feed("TX 3: low battery"), IsEmpty());
    EXPECT_EQ(fx.run().battery_warnings.at(3)[0], START_MS + 30'000);
    EXPECT_EQ(fx.run().battery_warnings.at(3)[1], std::nullopt);

    fx.clock->advance_ms(89'999);
    EXPECT_THAT(fx.feed("TX 3: Low Battery"), IsEmpty());
    fx.clock->advance_ms(90'000);
    EXPECT_THAT(fx.feed("TX 3: Low Battery"), ElementsAre("WARN Talven #3: Low Battery"));
    EXPECT_THAT(fx.feed("TX 3: aux BATTERY"), ElementsAre("WARN Talven #3: aux BATTERY"));
    EXPECT_EQ(fx.notified->load(), 1 + 5);
}

TEST(Status, BatteryWarningActive) {
    RunState run;
    run.battery_warnings[3] = {1'000'000, std::nullopt};
    EXPECT_TRUE(battery_warning_active(run, 3, BATTERY_MAIN, 1'000'000 + 89'999));
    EXPECT_FALSE(battery_warning_active(run, 3, BATTERY_MAIN, 1'000'000 + 90'000));
    EXPECT_TRUE(battery_warning_active(run, 3, BATTERY_MAIN, 1'000'000 - 500'000));  // in the future
    EXPECT_FALSE(battery_warning_active(run, 3, BATTERY_AUX, 1'000'000));
    EXPECT_FALSE(battery_warning_active(run, 4, BATTERY_MAIN, 1'000'000));
}

struct SyncClockCase {
    int64_t now_ms;
    const char* shown;
};

TEST(SyncAck, SetsSyncTimeAndLastClockSync) {
    const SyncClockCase cases[] = {
        {START_MS, "2:00:00 PM"},                 // 14:00:00 in Berlin
        {START_MS - 4 * 3'600'000 - 55'000 * 60 + 9'000, "9:05:09 AM"},
        {START_MS - 13 * 3'600'000 + 30 * 60'000, "1:30:00 AM"},
        {START_MS - 14 * 3'600'000 + 30 * 60'000, "12:30:00 AM"},
        {START_MS - 2 * 3'600'000 + 5'000, "12:00:05 PM"},
    };
    for (const auto& c : cases) {
        EngineFixture fx;
        fx.clock->set_now_ms(c.now_ms);
        position(fx, 2, 5, "10:00:05.00");
        fx.feed("SY-2: 0:00:01.25");
        const Device d = *fx.device(2);
        EXPECT_EQ(d.syncTime, fmt::format("{} (adjusted 0:00:01.25)", c.shown));
        EXPECT_EQ(d.syncAt, c.now_ms);
        EXPECT_EQ(d.lastRecord, 5u);
        EXPECT_EQ(get_config(*fx.engine).lastClockSync, c.now_ms);
        EXPECT_NE(testing::read_file(fx.dir / CONFIG_FILE).find(fmt::format("\"lastClockSync\":{}", c.now_ms)),
                  std::string::npos);
    }
}

// ---------------------------------------------------------------------------
// Log entries and change notifications come with no Engine lock held.

TEST(Locks, NothingLoggedOrNotifiedUnderAnEngineLock) {
    EngineFixture fx;
    std::atomic<int> checks{0}, held{0};
    // Asked from another thread: the calling thread may not probe its own locks.
    const auto check_free = [&] {
        std::thread([&] {
            for (std::mutex* m : {&fx.engine->store_mu, &fx.engine->run_mu}) {
                if (m->try_lock())
                    m->unlock();
                else
                    held.fetch_add(1);
            }
        }).join();
        checks.fetch_add(1);
    };
    fx.logger->set_listener([&](const LogEntry&) { check_free(); });
    set_notifier(*fx.engine,
                 std::make_shared<std::function<void(const UiEvent&)>>([&](const UiEvent&) { check_free(); }));
    position(fx, 3, 6, "10:00:06.50");
    {
        auto run = lock_run_state(*fx.engine);
        fx.engine->run.sync_pending[3] = {START_MS + 30'000, 2};
    }
    for (const char* p : {"TX 3: ID X", "TX 3: Low Battery", "TX 3: hi", "AK3", "SY-3:0:00:01.25", "nonsense"})
        fx.feed(p);
    const std::vector<std::string> lines = {
        time_payload(3, 1, "1", "10:00:01.50"), time_payload(3, 2, "2", "10:00:02.50"),
        time_payload(3, 2, "2", "10:00:08.50"),  // re-stamp
        time_payload(3, 2, "2", "10:00:09.50"),  // out of sync
        time_payload(3, 4, "4", "10:00:04.50"), time_payload(3, 1, "1", "10:00:01.50"),
        time_payload(3, 4, "4", "10:00:04.50"),  // gap
        time_payload(4, 1, "5", "10:00:05.50"),  // auto-created
    };
    for (const auto& line : lines) fx.feed(line);
    handle_line(*fx.engine, "{TK 1 1}c12c\r\n");
    EXPECT_GE(checks.load(), 20);
    EXPECT_EQ(held.load(), 0);
    fx.logger->set_listener(nullptr);
}

// ---------------------------------------------------------------------------
// Hostile input never crashes, throws or stores a wrong time.

TEST(BadInput, EndsAsALogLineOrNothing) {
    EngineFixture fx;
    std::string raw_ff = "3\t1\t1\t1\t1\tT\t\xFF\t10:00:00.5";
    const std::vector<std::string> lines = {
        "",
        "\r\n",
        "{",
        "}",
        "{}0000\r\n",
        "{TK 1 1}c1",
        std::string(5000, '{'),
        std::string("{\xC3\x28}abcd\r\n"),
        "{" + raw_ff + "}" + crc_hex(raw_ff) + "\r\n",
        framed("\xEF\xBF\xBD"),
        framed("\t\t\t\t\t\t\t"),
        framed("3\t99999999999999999999\t1\t1\t1\tT\t1\t10:00:00.5"),
        framed("99999999999999999999\t1\t1\t1\t1\tT\t1\t10:00:00.5"),
        framed("AK99999999999999999999"),
        framed("TX 99999999999999999999: hi"),
        framed("SY-99999999999999999999:0:00:01.25"),
        framed("3\t1\t1\t1\t1\tT\t1\t-922337203685477580:00:00.5"),
        framed("3\t1\t1\t1\t1\tT\t1\t0:0:-9223372036854775807.5"),
    };
    for (const auto& line : lines) {
        handle_line(*fx.engine, line);
        for (const auto& l : fx.new_logs()) {
            const bool known = l.rfind("WARN Failed to parse message: ", 0) == 0 ||
                               l.rfind("WARN Unknown message format: ", 0) == 0;
            EXPECT_TRUE(known) << l;
        }
    }
    EXPECT_THAT(fx.records(), IsEmpty());
    EXPECT_THAT(fx.devices(), IsEmpty());

    // Representable but absurd device times roll over into other days and
    // are stored as such, never thrown away silently.
    fx.feed("3\t1\t1\t1\t1\tT\t1\t999999:99:99.5");
    ASSERT_EQ(fx.records().size(), 1u);
}

}  // namespace
}  // namespace talven
