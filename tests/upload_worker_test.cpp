// The "upload" thread against the stand-in cloud: batch choice, pacing,
// marks, status, club name, the midnight purge, and bad replies.
#include "engine/upload_worker.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <tuple>

#include "cloud_stub.h"
#include "engine_fixture.h"
#include "pty_modem.h"
#include "engine/received_lines.h"
#include "cloud/upload.h"
#include "engine/flush_worker.h"
#include "platform/private_folder.h"
#include "store/purged_keys_json.h"
#include "store/records_json.h"
#include "store/store_files.h"
#include "store/store_load.h"

namespace talven {
namespace {

using testing::CloudStub;
using testing::EngineFixture;
using testing::poll_until;
using testing::StubReply;
using testing::StubRequest;

constexpr const char* PATH = "/api/v1/records";
constexpr const char* CLUB = "A1B2C3D4-E5F6-4789-ABCD-0123456789EF";
constexpr const char* OTHER_CLUB = "99990000-1111-4222-8333-444455556666";
// 2024-06-01 12:00:00 UTC (the fake clock's start), 14:00 in Berlin.
constexpr int64_t NOON_US = 1717243200000000;
// 2024-06-01 00:00 in Berlin (CEST) = 2024-05-31 22:00 UTC.
constexpr int64_t BERLIN_MIDNIGHT_US = 1717192800000000;

// The id of a time in these tests is timer, instant and bib, as in Key below; the record number is
// not part of it. `us` is the instant the time was taken, `acquired` when it was received, so a
// test can set the sending order apart from the times themselves. Status is Local, that is still
// to be sent, unless a test says otherwise.
Record make_record(uint32_t dev, uint32_t num, std::string bib, int64_t us, int64_t acquired,
                   RecordStatus status = RecordStatus::Local) {
    Record r;
    r.deviceNum = dev;
    r.recordNum = num;
    r.chnlNum = "1";
    r.enteredBib = std::move(bib);
    r.microseconds = us;
    r.acquired = acquired;
    r.recordType = "T";
    r.status = status;
    return r;
}

using Key = std::tuple<uint32_t, int64_t, std::string>;

// The times a request carried, in body order.
std::vector<Key> sent_keys(const StubRequest& req) {
    // The timer number stands once at the top of the body and not on the single records, so a
    // request carries times of one timer. It is copied into each key here, which lets keys from
    // several requests and timers be compared in one set.
    auto body = nlohmann::json::parse(req.body);
    std::vector<Key> keys;
    for (const auto& r : body["records"])
        keys.emplace_back(body["device_num"].get<uint32_t>(), r["microseconds"].get<int64_t>(),
                          r["bib"].get<std::string>());
    return keys;
}

size_t sent_count(const StubRequest& req) { return nlohmann::json::parse(req.body)["records"].size(); }

class UploadWorker : public EngineFixture, public ::testing::Test {
protected:
    CloudStub stub;

    UploadWorker() {
        // The client's time-out is ten seconds here, long enough that a slow machine does not turn
        // a good reply into a failure. The test with a server that does not answer puts in a
        // shorter one.
        engine->upload_agent = make_upload_agent(std::chrono::milliseconds(10000), clock);
        engine->hosts.default_api_url = stub.url();
        stub.set_clock([c = clock] { return c->now_ms(); });
        stub.reply(PATH, StubReply::json(200, "{}"));
        change_settings(*engine, [&](Config& c) {
            c.apiUrl = stub.url("/");
            c.clubUUID = CLUB;
            c.clubName = "Ski Club";
            c.devicePin = "4321";
            c.installId = "0f8e2c1a-1111-4222-8333-444455556666";
        });
        // Takes away the settings file if the change above wrote one, so that a test can read the
        // file's existence as proof that a pass stored settings.
        std::filesystem::remove(dir / "talven_config.json");
    }

    void add(Record r) {
        // Takes store_mu itself, so code that already holds the lock has to call add_record
        // directly, as some tests below do.
        std::lock_guard lock(engine->store_mu);
        add_record(engine->store, std::move(r));
    }
    // n times of timer `dev`, received one after another (later: newer).
    void add_many(uint32_t dev, uint32_t n, int64_t first_acquired = NOON_US - 1000000000) {
        // Instants start an hour before noon and lie 1 ms apart, all later than the Berlin
        // midnight, so the purge leaves them alone once they are sent. Receipt times grow by 10 µs
        // with the record number: for n = 150 the bibs run from 100, the oldest, to 249, the
        // newest and so the first to be sent.
        for (uint32_t i = 0; i < n; ++i)
            add(make_record(dev, i + 1, std::to_string(100 + i), NOON_US - 3600000000 + i * 1000,
                            first_acquired + i * 10));
    }
    size_t count_status(RecordStatus s) {
        size_t n = 0;
        for (const auto& r : records()) n += r.status == s;
        return n;
    }
    int64_t wait_set() {  // next_attempt_ms minus now
        // Fits the state after a failure. After a success next_attempt_ms is 0 and the result
        // would be the whole clock as a negative number, so tests of success read the field
        // itself.
        auto lock = lock_run_state(*engine);
        return engine->run.next_attempt_ms - clock->now_ms();
    }
    void advance_to_next_attempt() {
        auto lock = lock_run_state(*engine);
        // The larger of the two keeps the clock from going back when no wait is set
        // (next_attempt_ms is 0) or the wait is already over.
        clock->set_now_ms(std::max(engine->run.next_attempt_ms, clock->now_ms()));
    }
    Config config() { return get_config(*engine); }
    // An upload pass `minutes` later, then a flush pass.
    void pass_and_save(int64_t minutes) {
        // Moves the clock with advance_us, which stands for real time passing; set_now_us stands
        // for a clock set by hand. The flush comes after the upload pass so that what the purge
        // has just changed reaches the disk in the same step.
        clock->advance_us(minutes * 60'000'000);
        upload_pass(*engine);
        flush_pass(*engine);
    }
    PurgedKeysFile saved_keys() {
        auto keys = parse_purged_keys_json(testing::read_file(dir / "talven_purged.json"));
        // An EXPECT and not an ASSERT, because ASSERT returns without a value and this function
        // has one to return. A file that can't be read marks the test as failed and gives an empty
        // result.
        EXPECT_TRUE(keys) << (keys ? "" : keys.error());
        return keys ? std::move(keys).value() : PurgedKeysFile{};
    }

public:
    // A close and a start on the same folder and clock: the Engine's end
    // saves what is dirty, and the next one loads it.
    void restart() {
        // Settings and zone are copied out first, since they go away with the old engine. The old
        // engine must be gone before the folder is loaded, or the load would miss what its end
        // still saves. Public, because the clock cases below call it from functions outside the
        // class.
        const Config settings = config();
        const auto zone_now = engine->zone;
        engine.reset();
        engine = testing::make_counting_engine(dir.path(), clock, zone_now, logger, notified);
        auto loaded = load_store(dir.path(), *clock);
        ASSERT_TRUE(loaded) << loaded.error();
        {
            std::lock_guard lock(engine->store_mu);
            engine->store = std::move(loaded).value();
        }
        // These belonged to the engine just ended; without them the new one would not reach the
        // stub.
        engine->upload_agent = make_upload_agent(std::chrono::milliseconds(10000), clock);
        engine->hosts.default_api_url = stub.url();
        change_settings(*engine, [&](Config& c) { c = clone_config(settings); });
    }

protected:

    // The thread gets a weak pointer, so it does not keep the engine alive by itself. The last
    // test in this file relies on that: dropping the fixture's pointer has to be enough to end the
    // worker.
    std::thread start_worker() { return std::thread(upload_worker, std::weak_ptr<Engine>(engine)); }
    void stop_worker(std::thread& t) {
        // The flag has to be set before the join, which would otherwise wait for a loop that has
        // no reason to end.
        engine->shutdown_requested = true;
        t.join();
    }
};

TEST(PendingRecords, NewestFirstByAcquiredThenRecordNumStable) {
    Store store;
    store.records = {
        make_record(1, 5, "a", 1, 100),
        make_record(1, 6, "b", 2, 100, RecordStatus::Synced),
        make_record(2, 9, "c", 3, 300),
        make_record(1, 7, "d", 4, 100),
        make_record(2, 7, "e", 5, 100),  // equal in both keys to "d": keeps store order
        make_record(1, 1, "f", 6, 200, RecordStatus::Skipped),
        make_record(1, 2, "g", 7, 50),
    };
    // Choosing and sorting are separate steps: pending_records keeps store order and leaves out
    // "b" (Synced) and "f" (Skipped).
    auto pending = pending_records(store);
    std::vector<std::string> bibs;
    for (const auto& r : pending) bibs.push_back(r.enteredBib);
    EXPECT_EQ(bibs, (std::vector<std::string>{"a", "c", "d", "e", "g"}));

    // Newest receipt first: "c" (300) leads and "g" (50) ends. Among the three received at 100,
    // record number 7 comes before 5, and "d" stays ahead of "e" because equal keys keep their
    // order.
    sort_pending(pending);
    bibs.clear();
    for (const auto& r : pending) bibs.push_back(r.enteredBib);
    EXPECT_EQ(bibs, (std::vector<std::string>{"c", "d", "e", "a", "g"}));

    // The batch takes one timer's times from the sorted list up to the limit: timer 1 has "d", "a"
    // and "g", and a limit of 2 leaves "g" for later. A timer with nothing waiting gives an empty
    // batch.
    auto batch = take_device_batch(pending, 1, 2);
    bibs.clear();
    for (const auto& r : batch) bibs.push_back(r.enteredBib);
    EXPECT_EQ(bibs, (std::vector<std::string>{"d", "a"}));
    EXPECT_EQ(take_device_batch(pending, 2, 100).size(), 2u);
    EXPECT_TRUE(take_device_batch(pending, 3, 100).empty());
}

TEST(PendingRecords, LargeSetsSortLikeSmallOnes) {
    // Sort routines often treat a handful of elements in a special way that happens to keep equal
    // ones in order, so stability needs a larger set to show. Here both keys repeat every 77
    // records (7 times 11), so three or four records share each pair. `microseconds` holds the
    // original position and proves that ties kept it.
    std::vector<Record> many;
    for (uint32_t i = 0; i < 300; ++i) many.push_back(make_record(1, i % 7, std::to_string(i), i, (i * 37) % 11));
    auto sorted = many;
    sort_pending(sorted);
    for (size_t i = 1; i < sorted.size(); ++i) {
        const Record& a = sorted[i - 1];
        const Record& b = sorted[i];
        ASSERT_TRUE(a.acquired > b.acquired || (a.acquired == b.acquired && a.recordNum > b.recordNum) ||
                    (a.acquired == b.acquired && a.recordNum == b.recordNum && a.microseconds < b.microseconds))
            << i;
    }
}

TEST(PurgeCutoff, MidnightOfTheLocalDay) {
    struct Case {
        const char* zone;
        int64_t now_us;
        int64_t cutoff_us;
    } cases[] = {
        {"Europe/Berlin", NOON_US, BERLIN_MIDNIGHT_US},
        {"UTC", NOON_US, 1717200000000000},
        // Havana 2024-03-10: clocks jump from 23:59:59 to 01:00, no midnight.
        {"America/Havana", 1710090000000000, 0},
        // Havana 2024-11-03: 00:00 to 00:59 happen twice; the first midnight
        // (04:00 UTC) counts, not the second (05:00 UTC).
        {"America/Havana", 1730653200000000, 1730606400000000},
    };
    // Berlin's noon case: 12:00 UTC is 14:00 local, so the cutoff lies 14 hours, or 50,400,000,000
    // µs, before now. A cutoff of 0 is the answer for a day without midnight: no time from 1970 on
    // is earlier than it, so nothing is purged that day.
    for (const auto& c : cases) {
        auto zone = Zone::named(c.zone);
        ASSERT_TRUE(zone.ok()) << c.zone;
        EXPECT_EQ(purge_cutoff_us(*zone.value(), c.now_us), c.cutoff_us) << c.zone << " " << c.now_us;
    }
}

TEST_F(UploadWorker, PurgeRemovesOnlySyncedTimesOfEarlierDaysEvenWithoutClub) {
    // Without a PIN no upload can go out, which shows that the purge does not depend on complete
    // club settings.
    change_settings(*engine, [](Config& c) { c.devicePin.reset(); });
    // One microsecond before midnight is purged and midnight itself is kept, so the cutoff is
    // exclusive. Local and Skipped times stay however old they are, since only Synced ones are
    // known to be in the cloud.
    add(make_record(1, 1, "old-synced", BERLIN_MIDNIGHT_US - 1, 1, RecordStatus::Synced));
    add(make_record(1, 2, "old-local", BERLIN_MIDNIGHT_US - 100, 2, RecordStatus::Local));
    add(make_record(1, 3, "old-skipped", BERLIN_MIDNIGHT_US - 100, 3, RecordStatus::Skipped));
    add(make_record(1, 4, "today-synced", BERLIN_MIDNIGHT_US, 4, RecordStatus::Synced));
    add(make_record(2, 1, "old-synced-2", 1000, 5, RecordStatus::Synced));
    {
        std::lock_guard lock(engine->store_mu);
        // Cleared so that the flag checked after the pass can only have been set by that pass, not
        // by the adds above.
        engine->store.records_dirty = false;
    }
    const uint64_t revision = engine->revision.load();

    EXPECT_EQ(upload_pass(*engine), PASS_SLEEP_MS);

    std::vector<std::string> bibs;
    for (const auto& r : records()) bibs.push_back(r.enteredBib);
    EXPECT_EQ(bibs, (std::vector<std::string>{"old-local", "old-skipped", "today-synced"}));
    std::lock_guard lock(engine->store_mu);
    EXPECT_TRUE(engine->store.records_dirty);
    // The purged time of yesterday is remembered, the one of 1970 is not.
    EXPECT_TRUE(engine->store.purged_dirty);
    EXPECT_EQ(engine->store.record_keys.purged().keys(), (std::vector<RecordKey>{{1, BERLIN_MIDNIGHT_US - 1, "old-synced"}}));
    // Three stored times and one remembered key make four. The keys of stored and purged times
    // answer `contains` together, which is how a timer's repeat of a purged time is recognised as
    // old.
    EXPECT_EQ(engine->store.record_keys.size(), 4u);
    EXPECT_TRUE(engine->store.record_keys.contains({1, BERLIN_MIDNIGHT_US - 100, "old-local"}));
    EXPECT_FALSE(engine->store.record_keys.contains({2, 1000, "old-synced-2"}));
    // A copy of the purged time is no new time.
    EXPECT_FALSE(add_record(engine->store, make_record(1, 1, "old-synced", BERLIN_MIDNIGHT_US - 1, 9)));
    EXPECT_EQ(find_last_acquired(engine->store, 1, 1), nullptr);
    EXPECT_EQ(engine->revision.load(), revision);  // the purge alone announces nothing
    EXPECT_EQ(stub.requests().size(), 0u);
    EXPECT_TRUE(new_logs().empty());
}

// A purged key is kept while a timer's copy can still be read as the same
// instant, and once, also when a crash left the time on disk beside its key.
TEST_F(UploadWorker, PurgedKeysAreKeptForTwoDaysBeforeTheNewestEachOnce) {
    // The limit counts back from the newest key after the purge, here midnight minus 5 µs. A key
    // exactly two days before that is kept, one that is a microsecond older is dropped.
    constexpr int64_t TWO_DAYS_US = 172'800'000'000;
    const RecordKey too_old{1, BERLIN_MIDNIGHT_US - 5 - TWO_DAYS_US - 1, "too-old"};
    const RecordKey oldest_kept{1, BERLIN_MIDNIGHT_US - 5 - TWO_DAYS_US, "oldest-kept"};
    const RecordKey on_disk_twice{1, BERLIN_MIDNIGHT_US - 5, "on-disk-twice"};
    std::lock_guard lock(engine->store_mu);
    Store& store = engine->store;
    // As loaded from the folder.
    store.record_keys.purged().add({too_old, oldest_kept, on_disk_twice});
    store.records = {make_record(1, 3, "on-disk-twice", BERLIN_MIDNIGHT_US - 5, 1, RecordStatus::Synced),
                     make_record(1, 4, "new", BERLIN_MIDNIGHT_US - 10, 2, RecordStatus::Synced),
                     make_record(1, 5, "today", BERLIN_MIDNIGHT_US, 3, RecordStatus::Synced)};
    // The records were put in directly and not through add_record, so the keys, the order and the
    // index don't know them yet. All three have to be brought in line before the purge works on
    // the store.
    rebuild_record_keys(store);
    store.record_order.rebuild(store.records);
    invalidate_record_index(store);

    EXPECT_EQ(purge_synced(store, BERLIN_MIDNIGHT_US, 0), 2u);
    // The keys come out by ascending instant: "new" at minus 10 µs stands before "on-disk-twice"
    // at minus 5 µs, although it was purged after the other was loaded. The latter was both a
    // loaded key and a purged record, and is listed once.
    EXPECT_EQ(store.record_keys.purged().keys(),
              (std::vector<RecordKey>{oldest_kept, {1, BERLIN_MIDNIGHT_US - 10, "new"}, on_disk_twice}));
    EXPECT_EQ(store.record_keys.size(), 4u);
    EXPECT_FALSE(store.record_keys.contains(too_old));
    EXPECT_TRUE(store.record_keys.contains({1, BERLIN_MIDNIGHT_US, "today"}));
}

// The machine's clock set ahead by hand and put right later: ten times
// uploaded in the evening, then a timer that sends them all again from
// record 1 once the clock is right. None is stored or uploaded twice.
struct ClockStepCase {
    const char* name;
    const char* zone;
    int64_t evening;  // 22:00 local; the times were made 21:11 to 21:20
    std::function<void(UploadWorker&)> steps;  // after the evening's upload
    int64_t corrected;  // where the clock is put right
};

// googletest finds this by argument lookup and uses it in its messages; without it the case would
// be printed as raw bytes.
void PrintTo(const ClockStepCase& c, std::ostream* os) { *os << c.name; }

class ClockStep : public UploadWorker, public ::testing::WithParamInterface<ClockStepCase> {};

// Instants as Unix µs.
constexpr int64_t BERLIN_JUN01_22_00 = 1717272000000000;
constexpr int64_t BERLIN_JUN01_22_30 = 1717273800000000;
// Half a minute past midnight: the day's cutoff is then 1717279200000000, later than the evening's
// times, so a pass at this moment is the first to purge them.
constexpr int64_t BERLIN_JUN02_00_00_30 = 1717279230000000;
constexpr int64_t BERLIN_JUN02_00_20 = 1717280400000000;
constexpr int64_t BERLIN_JUN02_22_00 = 1717358400000000;
constexpr int64_t BERLIN_JUN04_22_00 = 1717531200000000;
constexpr int64_t BERLIN_JUN05_10_00 = 1717574400000000;
constexpr int64_t BERLIN_JUN06_00_00_30 = 1717624830000000;
// New York, 2024-11-02 in summer time; the clocks go back on 2024-11-03.
constexpr int64_t NEW_YORK_NOV02_22_00 = 1730599200000000;
constexpr int64_t NEW_YORK_NOV02_22_30 = 1730601000000000;
// 73 hours after the evening above, not 72, because the night of the change is an hour longer. A
// rule that counted three days as a fixed 72 hours would be off by that hour here.
constexpr int64_t NEW_YORK_NOV05_22_00 = 1730862000000000;

void pass_at(UploadWorker& t, int64_t wall_us) {
    // Sets the wall clock outright, which may be forward or back, as an operator would. It does
    // not stand for time passing.
    t.clock->set_now_us(wall_us);
    upload_pass(*t.engine);
}

// Purged at midnight, then three days ahead: timer 2's times of the morning
// are read on the wrong day, and purged the night after; their keys are the
// newest ones the purge keeps.
void purge_times_received_while_ahead(UploadWorker& t) {
    // The timer's payload holds a time of day and no date, so with the clock at 5 June 10:00 the
    // times 09:51 to 09:53 are taken for 5 June. The pass after them is needed because only
    // uploaded times are purged at the next midnight. Their keys are then about three and a half
    // days newer than the evening's, so a two-day limit counted from the newest key alone would
    // drop the evening's keys.
    pass_at(t, BERLIN_JUN02_00_00_30);
    t.clock->set_now_us(BERLIN_JUN05_10_00);
    for (uint32_t r = 1; r <= 3; ++r)
        t.feed(testing::time_payload(2, r, std::to_string(200 + r), fmt::format("09:5{}:00.00", r)));
    upload_pass(*t.engine);
    pass_at(t, BERLIN_JUN06_00_00_30);
}

// The steps of each case must include a pass after the local midnight that ends the evening, since
// the test checks that timer 1's times are gone before it puts the clock right. The case name
// becomes part of the test name.
const ClockStepCase CLOCK_STEP_CASES[] = {
    {"OneDayAheadAndBack", "Europe/Berlin", BERLIN_JUN01_22_00,
     [](UploadWorker& t) { pass_at(t, BERLIN_JUN02_22_00); }, BERLIN_JUN01_22_30},
    {"ThreeDaysAheadAndBack", "Europe/Berlin", BERLIN_JUN01_22_00,
     [](UploadWorker& t) { pass_at(t, BERLIN_JUN04_22_00); }, BERLIN_JUN01_22_30},
    {"ThreeDaysAheadAndBackAcrossTheAutumnChange", "America/New_York", NEW_YORK_NOV02_22_00,
     [](UploadWorker& t) { pass_at(t, NEW_YORK_NOV05_22_00); }, NEW_YORK_NOV02_22_30},
    {"PurgedAtMidnightThenThreeDaysAheadAndBack", "Europe/Berlin", BERLIN_JUN01_22_00,
     [](UploadWorker& t) {
         pass_at(t, BERLIN_JUN02_00_00_30);
         pass_at(t, BERLIN_JUN05_10_00);
     },
     BERLIN_JUN02_00_20},
    {"TimesReceivedWhileAheadArePurgedTheDayAfter", "Europe/Berlin", BERLIN_JUN01_22_00,
     purge_times_received_while_ahead, BERLIN_JUN02_00_20},
    // The keys of the times read on the wrong day are the newest ones: a
    // start with the clock still ahead must not take them for the present.
    {"RestartedWhileStillAhead", "Europe/Berlin", BERLIN_JUN01_22_00,
     [](UploadWorker& t) {
         // Two starts in a row: the first loads what the running engine saved, the second what the
         // restarted one made of it a minute later. The keys of 1 June have to outlive both,
         // although newer ones lie beside them in the file.
         purge_times_received_while_ahead(t);
         t.restart();
         pass_at(t, BERLIN_JUN06_00_00_30 + 60'000'000);
         t.restart();
     },
     BERLIN_JUN02_00_20},
};

TEST_P(ClockStep, NoTimeStoredOrUploadedTwiceAfterTheClockIsPutRight) {
    const ClockStepCase& c = GetParam();
    auto zone = Zone::named(c.zone);
    ASSERT_TRUE(zone.ok());
    // Set before any time is fed, because the zone decides which instant a time of day means and
    // where midnight lies.
    engine->zone = zone.value();
    auto send_all = [&] {
        for (uint32_t r = 1; r <= 10; ++r)
            feed(testing::time_payload(1, r, std::to_string(100 + r), fmt::format("21:{}:00.25", 10 + r)));
    };
    clock->set_now_us(c.evening);
    send_all();
    upload_pass(*this->engine);
    c.steps(*this);
    // Without this check the rest could pass for the wrong reason: times still in the store would
    // be turned away as stored duplicates, and the purged keys would not be tested at all.
    ASSERT_TRUE(std::none_of(records().begin(), records().end(), [](const Record& r) { return r.deviceNum == 1; }))
        << "the evening's times were purged";
    // In the cases put right at 00:20 the date is already 2 June, yet a time of 21:11 has to be
    // read as the evening before, or it would get a different key and pass for a new time.
    clock->set_now_us(c.corrected);
    feed("AK 1");  // the timer is asked from record 1 again
    send_all();
    upload_pass(*this->engine);

    // Counts how often each time reached the cloud over both rounds. Timer 2 is left out because
    // some cases feed it while the clock is ahead, and its times lie on the wrong day by design.
    std::map<Key, int> uploaded;
    for (const StubRequest& req : stub.requests())
        for (const Key& k : sent_keys(req))
            if (std::get<0>(k) == 1) ++uploaded[k];
    // A repeat read on another day would appear here as a new key and give more than ten; a repeat
    // under the same key shows as a count of 2 below.
    ASSERT_EQ(uploaded.size(), 10u);
    // The map is ordered by timer and then instant, so its first key is the earliest time: 22:00
    // less 49 minutes (2,940 s) plus a quarter second is 21:11:00.25.
    EXPECT_EQ(std::get<1>(uploaded.begin()->first), c.evening - 2'940'000'000 + 250'000);  // 21:11:00.25
    for (const auto& [key, count] : uploaded) EXPECT_EQ(count, 1) << std::get<2>(key);
    EXPECT_TRUE(std::none_of(records().begin(), records().end(), [](const Record& r) { return r.deviceNum == 1; }));

    // On disk, each of them once: as a purged key, not as a time.
    {
        // Saved by hand, as these cases run no flush pass; the files read next would otherwise
        // lack the last changes.
        std::lock_guard lock(engine->store_mu);
        ASSERT_TRUE(save_dirty(engine->store).empty());
    }
    auto times = parse_records_json(testing::read_file(dir / "talven_records.json"));
    ASSERT_TRUE(times) << times.error();
    EXPECT_TRUE(std::none_of(times->begin(), times->end(), [](const Record& r) { return r.deviceNum == 1; }));
    auto keys = parse_purged_keys_json(testing::read_file(dir / "talven_purged.json"));
    ASSERT_TRUE(keys) << keys.error();
    std::set<Key> on_disk;
    // `insert` reports false for a key already in the set, so a key written twice fails here,
    // while the comparison further down finds one that is absent or not among those sent.
    for (const RecordKey& k : keys->keys)
        if (k.deviceNum == 1) EXPECT_TRUE(on_disk.insert({k.deviceNum, k.microseconds, k.enteredBib}).second);
    std::set<Key> sent;
    for (const auto& [key, count] : uploaded) sent.insert(key);
    EXPECT_EQ(on_disk, sent);
}

// googletest needs a unique name of letters, digits and underscores for each case, which is why
// the case names are single words.
INSTANTIATE_TEST_SUITE_P(Purge, ClockStep, ::testing::ValuesIn(CLOCK_STEP_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// Real time passing, not the clock set ahead, ends the keys: two days after
// the newest one.
TEST_F(UploadWorker, PurgedKeysEndTwoDaysOfRealTimeAfterTheNewest) {
    constexpr int64_t DAY_US = 86'400'000'000;
    auto keys = [&] {
        std::lock_guard lock(engine->store_mu);
        return engine->store.record_keys.purged().size();
    };
    auto synced_time_of = [&](uint32_t r, int64_t us) {
        add(make_record(1, r, std::to_string(r), us, us, RecordStatus::Synced));
    };
    // Half a minute after midnight the time of 22:00 the evening before is purged and becomes the
    // first key.
    clock->set_now_us(BERLIN_JUN02_00_00_30);
    synced_time_of(1, BERLIN_JUN01_22_00);
    upload_pass(*engine);
    ASSERT_EQ(keys(), 1u);
    // Set three days ahead by hand: the key stays.
    clock->set_now_us(BERLIN_JUN02_00_00_30 + 3 * DAY_US);
    // A time of 4 June 23:59:30, purged at once because the clock stands at 5 June 00:00:30. Its
    // key is over three days newer than the first, but no real time has passed, so both are kept.
    synced_time_of(2, BERLIN_JUN02_00_00_30 + 3 * DAY_US - 60'000'000);
    upload_pass(*engine);
    EXPECT_EQ(keys(), 2u);
    // Put right, and then the days pass.
    clock->set_now_us(BERLIN_JUN02_00_00_30);
    // Each round passes one real day and purges a time made a minute before its pass. The third
    // falls on the same instant as record 2 above, but its bib is "13" and not "2", so it is a
    // separate key. That leaves "2", "11", "12" and "13", which are the four counted below.
    for (uint32_t day = 1; day <= 3; ++day) {
        clock->advance_us(DAY_US);
        synced_time_of(10 + day, clock->now_us() - 60'000'000);
        upload_pass(*engine);
    }
    // 2024-06-05 00:00:30: the key of 2024-06-01 22:00 has ended, the younger
    // ones stay.
    EXPECT_EQ(keys(), 4u);
    std::lock_guard lock(engine->store_mu);
    EXPECT_FALSE(engine->store.record_keys.contains({1, BERLIN_JUN01_22_00, "1"}));
    EXPECT_TRUE(engine->store.record_keys.contains({1, BERLIN_JUN02_00_00_30 + 3 * DAY_US - 60'000'000, "2"}));
}

// The horizon goes to disk with the keys, and again each time it has moved
// on by an hour of steady time, so that a run with no purge after its first
// pass still hands its own time on to the next start.
TEST_F(UploadWorker, KeyHorizonIsSavedAgainEachHourItMovesOn) {
    constexpr int64_t MINUTE_US = 60'000'000;
    auto saved_horizon = [&] { return saved_keys().horizon_us; };
    clock->set_now_us(BERLIN_JUN02_00_00_30);
    add(make_record(1, 1, "101", BERLIN_JUN01_22_00, BERLIN_JUN01_22_00, RecordStatus::Synced));
    // With no time passed, the horizon saved is the instant of the newest purged time, not the
    // clock's present.
    pass_and_save(0);
    EXPECT_EQ(saved_horizon(), BERLIN_JUN01_22_00);
    // At 59 minutes the horizon has moved on in memory but the file keeps the old value. One more
    // minute completes the hour and writes 23:00.
    pass_and_save(59);
    EXPECT_EQ(saved_horizon(), BERLIN_JUN01_22_00);
    pass_and_save(1);
    EXPECT_EQ(saved_horizon(), BERLIN_JUN01_22_00 + 60 * MINUTE_US);
    // 90 minutes in all, but just 30 since the last save, so the file still holds the value of the
    // full hour.
    pass_and_save(30);
    EXPECT_EQ(saved_horizon(), BERLIN_JUN01_22_00 + 60 * MINUTE_US);
}

// A start reads the horizon the keys file holds; until it has moved on by an
// hour, or the keys change, the file (which may hold a million keys) is not
// written again.
TEST_F(UploadWorker, AStartWritesTheKeysFileOnlyOnceItsKeysOrHorizonMove) {
    constexpr int64_t MINUTE_US = 60'000'000;
    const std::filesystem::path file = dir / "talven_purged.json";
    // The modification time is taken down to the nanosecond beside the inode number, because a
    // file system may give the number of a deleted file to the next one.
    auto identity = [&] {  // every safe write puts a new file in place
        struct stat st {};
        EXPECT_EQ(::stat(file.c_str(), &st), 0);
        return std::make_tuple(st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    };
    auto saved = [&] {
        const PurgedKeysFile keys = saved_keys();
        return std::make_pair(keys.keys.size(), keys.horizon_us);
    };
    clock->set_now_us(BERLIN_JUN02_00_00_30);
    add(make_record(1, 1, "101", BERLIN_JUN01_22_00, BERLIN_JUN01_22_00, RecordStatus::Synced));
    pass_and_save(0);
    ASSERT_EQ(saved(), std::make_pair(size_t{1}, std::optional<int64_t>{BERLIN_JUN01_22_00}));

    restart();
    // Read after the restart and not before, since the old engine's end may still write the file
    // itself.
    const auto written_before = identity();
    pass_and_save(0);
    EXPECT_EQ(identity(), written_before) << "written again at the start";
    pass_and_save(59);
    EXPECT_EQ(identity(), written_before);
    pass_and_save(1);
    EXPECT_NE(identity(), written_before);
    EXPECT_EQ(saved(), std::make_pair(size_t{1}, std::optional<int64_t>{BERLIN_JUN01_22_00 + 60 * MINUTE_US}));

    // Once more from the horizon saved by the last run, then a key added.
    restart();
    const auto written_later = identity();
    pass_and_save(0);
    EXPECT_EQ(identity(), written_later) << "written again at the start";
    // Purged at 22:01 while the horizon already stands at 23:00, so the new key causes a write by
    // itself and the horizon keeps its value. This separates the two reasons for writing the file.
    add(make_record(1, 2, "102", BERLIN_JUN01_22_00 + MINUTE_US, BERLIN_JUN01_22_00 + MINUTE_US,
                    RecordStatus::Synced));
    pass_and_save(0);
    EXPECT_NE(identity(), written_later);
    EXPECT_EQ(saved(), std::make_pair(size_t{2}, std::optional<int64_t>{BERLIN_JUN01_22_00 + 60 * MINUTE_US}));
}

TEST_F(UploadWorker, SkippedMidnightPurgesNothingRepeatedMidnightUsesTheEarlier) {
    auto havana = Zone::named("America/Havana");
    ASSERT_TRUE(havana.ok());
    engine->zone = havana.value();
    // With no club the pass can only purge, so nothing but the cutoff decides which times remain.
    change_settings(*engine, [](Config& c) { c.clubUUID.reset(); });

    // 2024-03-10 13:00 in Havana, a day without midnight: yesterday's times stay.
    clock->set_now_us(1710090000000000);
    add(make_record(1, 1, "yesterday", 1709996400000000, 1, RecordStatus::Synced));  // 03-09 10:00 local
    upload_pass(*engine);
    EXPECT_EQ(records().size(), 1u);

    // 2024-11-03 13:00: the first midnight (04:00 UTC) is the cutoff.
    clock->set_now_us(1730653200000000);
    // A microsecond before the first midnight, while "between" lies after the first and before the
    // second. Had the second midnight been the cutoff, both would go. The time left over from
    // March is purged here too, as this day does have a midnight.
    add(make_record(1, 2, "before-first", 1730606399999999, 2, RecordStatus::Synced));
    add(make_record(1, 3, "between", 1730608200000000, 3, RecordStatus::Synced));  // 04:30 UTC
    upload_pass(*engine);
    std::vector<std::string> bibs;
    for (const auto& r : records()) bibs.push_back(r.enteredBib);
    EXPECT_EQ(bibs, (std::vector<std::string>{"between"}));
}

TEST_F(UploadWorker, SendsTheNewestTimesOfTheLatestTimerWithTheSettings) {
    // An empty address falls back to the built-in one, and a missing install id is replaced by
    // "talven-bridge" in the body expected below.
    change_settings(*engine, [](Config& c) {
        c.apiUrl = "";
        c.installId.reset();
    });
    // Receipt order decides which timer goes first: timer 2 holds both the oldest (10) and the
    // newest (40) waiting time. Its newest puts it ahead, and "old-2" then travels in the same
    // batch, before timer 3's "x" (30). "y" is already synced and is not sent.
    add(make_record(2, 1, "old-2", NOON_US - 50, 10));
    add(make_record(3, 1, "4\"2\xC3\xA9", NOON_US - 40, 20));
    add(make_record(3, 2, "x", NOON_US - 30, 30));
    add(make_record(2, 2, "new-2", NOON_US - 20, 40));  // timer 2 received last
    add(make_record(3, 3, "y", NOON_US - 10, 25, RecordStatus::Synced));

    EXPECT_EQ(upload_pass(*engine), BUSY_PASS_SLEEP_MS);  // timer 3 still waits
    ASSERT_EQ(stub.count(PATH), 1u);
    auto first = stub.requests(PATH)[0];
    UploadTarget expected_target{"", CLUB, "4321", "talven-bridge"};
    std::vector<Record> expected_batch = {make_record(2, 2, "new-2", NOON_US - 20, 40),
                                          make_record(2, 1, "old-2", NOON_US - 50, 10)};
    EXPECT_EQ(first.body, upload_body(expected_target, 2, upload_form(expected_batch), NOON_US / 1000000));
    EXPECT_EQ(first.target, "/api/v1/records");  // the built-in address, no apiUrl set

    EXPECT_EQ(upload_pass(*engine), PASS_SLEEP_MS);
    auto second = stub.requests(PATH).at(1);
    EXPECT_EQ(sent_keys(second), (std::vector<Key>{{3, NOON_US - 30, "x"}, {3, NOON_US - 40, "4\"2\xC3\xA9"}}));
    EXPECT_NE(second.body.find("\"bib\":\"4\\\"2\xC3\xA9\""), std::string::npos);
    EXPECT_EQ(count_status(RecordStatus::Local), 0u);
    EXPECT_EQ(new_logs(), (std::vector<std::string>{"INFO Synced 2 times for Talven #2",
                                                    "INFO Synced 2 times for Talven #3"}));
}

TEST_F(UploadWorker, HundredFiftyGoAsTheNewestHundredThenTheRestHalfASecondLater) {
    add_many(4, 150);
    auto worker = start_worker();
    ASSERT_TRUE(stub.wait_for(PATH, 2));
    // The second request arriving is not the end: the times are marked after its reply has been
    // read, so the test waits for the marks before it stops the worker.
    ASSERT_TRUE(poll_until([&] { return count_status(RecordStatus::Synced) == 150; }, 5000));
    stop_worker(worker);

    auto reqs = stub.requests(PATH);
    ASSERT_EQ(reqs.size(), 2u);
    auto first = sent_keys(reqs[0]);
    ASSERT_EQ(first.size(), 100u);
    EXPECT_EQ(std::get<2>(first.front()), "249");  // the newest
    EXPECT_EQ(std::get<2>(first.back()), "150");
    EXPECT_EQ(sent_count(reqs[1]), 50u);
    // The stub stamps requests with the shared fake clock, so the gap is exactly the short pause
    // of a pass that left times waiting.
    EXPECT_EQ(reqs[1].at_ms - reqs[0].at_ms, 500);
    EXPECT_EQ(run().upload_batch, 100u);
}

TEST_F(UploadWorker, RepeatedServerErrorsHalveTheBatchAndDoubleTheWait) {
    add_many(1, 200);
    // The body is no JSON, so there is no error code to read and the status alone decides. The
    // waits that follow add up to about three minutes, but on the fake clock, which is why ten
    // real seconds are enough for the poll.
    std::vector<StubReply> replies(7, StubReply::json(503, "<html>busy</html>"));
    replies.push_back(StubReply::json(200, "{}"));
    stub.script(PATH, replies);

    auto worker = start_worker();
    ASSERT_TRUE(poll_until([&] { return count_status(RecordStatus::Synced) == 200; }, 10000));
    stop_worker(worker);

    auto reqs = stub.requests(PATH);
    std::vector<size_t> sizes;
    std::vector<int64_t> gaps;
    for (size_t i = 0; i < reqs.size(); ++i) {
        sizes.push_back(sent_count(reqs[i]));
        if (i > 0) gaps.push_back(reqs[i].at_ms - reqs[i - 1].at_ms);
    }
    // Each failure halves the batch, rounding down, with a floor of 10: 100, 50, 25, 12, then 10
    // and not 6. The eighth request succeeds with 10, and each success doubles the next: 20, 40,
    // 80. The last could hold 100, but 200 - 150 leaves 50.
    EXPECT_EQ(sizes, (std::vector<size_t>{100, 50, 25, 12, 10, 10, 10, 10, 20, 40, 80, 50}));
    // The wait doubles from 2 s up to 32 s and then stops at 60 s instead of 64 s. After the first
    // success the usual half second between busy passes is back.
    EXPECT_EQ(gaps, (std::vector<int64_t>{2000, 4000, 8000, 16000, 32000, 60000, 60000, 500, 500, 500, 500}));
    auto state = run();
    EXPECT_EQ(state.upload_batch, 100u);
    EXPECT_EQ(state.retry_delay_ms, 0);
    EXPECT_EQ(state.next_attempt_ms, 0);
    EXPECT_TRUE(state.upload_status.lastOkAt.has_value());
    EXPECT_FALSE(state.upload_status.lastError || state.upload_status.lastErrorAt || state.upload_status.retryAt);
}

TEST_F(UploadWorker, CodedRejectionWaitsItsDelayWithBatchAndBackoffUnchanged) {
    add_many(3, 120);
    stub.script(PATH, {StubReply::json(503, ""), StubReply::json(401, R"({"error":2,"message":"wrong"})"),
                       StubReply::json(200, "{}")});
    upload_pass(*engine);  // 503: batch 50, delay 2000
    advance_to_next_attempt();
    new_logs();

    upload_pass(*engine);
    EXPECT_EQ(new_logs(), (std::vector<std::string>{
                              "ERROR Failed to sync 50 times for Talven #3: Invalid club or PIN; use Change club in "
                              "Settings"}));
    // The rejection brings its own wait. The batch of 50 and the delay of 2000 ms left by the 503
    // stay as they are, because a wrong PIN says nothing about how much the service can bear.
    EXPECT_EQ(wait_set(), 60000);
    auto state = run();
    EXPECT_EQ(state.upload_batch, 50u);
    EXPECT_EQ(state.retry_delay_ms, 2000);
    EXPECT_EQ(state.upload_status.lastError, "Invalid club or PIN; use Change club in Settings");
    EXPECT_EQ(state.upload_status.lastErrorAt, clock->now_ms());
    EXPECT_EQ(state.upload_status.retryAt, clock->now_ms() + 60000);

    // No pass sends before the wait is over; then the same batch goes.
    clock->advance_ms(59999);
    // One millisecond too early: the pass returns as if idle and the request count stays at 2.
    EXPECT_EQ(upload_pass(*engine), PASS_SLEEP_MS);
    EXPECT_EQ(stub.count(PATH), 2u);
    clock->advance_ms(1);
    upload_pass(*engine);
    auto reqs = stub.requests(PATH);
    ASSERT_EQ(reqs.size(), 3u);
    EXPECT_EQ(sent_keys(reqs[2]), sent_keys(reqs[1]));
    EXPECT_EQ(count_status(RecordStatus::Synced), 50u);
}

TEST_F(UploadWorker, WaitPerErrorCode) {
    struct Case {
        int status;
        const char* body;
        int64_t wait;
        uint64_t batch_after;
    } cases[] = {
        {400, R"({"error":1})", 60000, 100},  {422, R"({"error":5,"message":"m"})", 5000, 100},
        {429, R"({"error":10})", 10000, 100}, {503, R"({"error":10})", 2000, 50},
        {400, R"({"error":11})", 60000, 100}, {400, R"({"error":0})", 5000, 100},
        {400, R"({"error":12})", 5000, 100},  {400, R"({"error":-4})", 5000, 100},
    };
    add_many(1, 120);
    for (const auto& c : cases) {
        {
            // Pacing is set back before each case, so that a halved batch or a wait from the case
            // before does not leak into the next.
            auto lock = lock_run_state(*engine);
            engine->run.upload_batch = 100;
            engine->run.retry_delay_ms = 0;
            engine->run.next_attempt_ms = 0;
        }
        stub.reply(PATH, StubReply::json(c.status, c.body));
        upload_pass(*engine);
        // Code 10 is listed twice to show that a 5xx status outweighs the code: with 429 it waits
        // 10 s at full batch, with 503 it gets the 2 s and the halved batch of a server error.
        // Codes without a wait of their own, such as 0, 12 and -4, get 5 s.
        EXPECT_EQ(wait_set(), c.wait) << c.status << " " << c.body;
        EXPECT_EQ(run().upload_batch, c.batch_after) << c.body;
    }
    EXPECT_EQ(count_status(RecordStatus::Synced), 0u);
}

TEST_F(UploadWorker, BadRepliesGiveTheirResultLogAndPacing) {
    // With status 200 the times count as delivered whatever the body holds, or they would be sent
    // again. With other statuses a body that gives no whole-number code leads to "HTTP n" and the
    // pacing of a server error. The two 3 MiB bodies test nesting and size: the second does hold
    // code 2, yet is treated as if it had none. A redirect is not followed and its club name is
    // not taken.
    struct Case {
        const char* name;
        StubReply reply;
        bool synced;
        std::string log;  // after "Talven #5: " for failures; empty for the client's own text
        int64_t wait;
    } cases[] = {
        {"200 html", StubReply::json(200, "<html><body>thanks</body></html>"), true, "", 0},
        {"200 empty", StubReply::json(200, ""), true, "", 0},
        {"200 number name", StubReply::json(200, R"({"club_name":7})"), true, "", 0},
        {"200 huge", StubReply::json(200, std::string(3 << 20, '[')), true, "", 0},
        {"404 html", StubReply::json(404, "<html>Not Found</html>"), false, "HTTP 404", 2000},
        {"500 empty", StubReply::json(500, ""), false, "HTTP 500", 2000},
        {"400 not json", StubReply::json(400, "{oops"), false, "HTTP 400", 2000},
        {"400 wrong shape", StubReply::json(400, R"([{"error":2}])"), false, "HTTP 400", 2000},
        {"400 error string", StubReply::json(400, R"({"error":"2"})"), false, "HTTP 400", 2000},
        {"400 error fraction", StubReply::json(400, R"({"error":2.5})"), false, "HTTP 400", 2000},
        {"400 huge", StubReply::json(400, R"({"error":2,"x":")" + std::string(3 << 20, 'x') + "\"}"), false,
         "HTTP 400", 2000},
        {"301", StubReply::json(301, R"({"club_name":"Moved"})"), false, "HTTP 301", 2000},
        {"never answers", StubReply::never(), false, "no reply from Moxen within 1 s", 2000},
        {"closes mid-reply", StubReply::close_mid_reply(200, R"({"club_name":"Half way there"})"), false, "",
         2000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The keys have to go along with the records, or the same three times added below
            // would be refused as duplicates and the next case would have nothing to send.
            std::lock_guard lock(engine->store_mu);
            engine->store.records.clear();
            engine->store.record_keys.clear();
            invalidate_record_index(engine->store);
        }
        {
            auto lock = lock_run_state(*engine);
            engine->run = RunState{};
        }
        add_many(5, 3);
        new_logs();
        stub.reply(PATH, c.reply);
        // Only the stalled server waits out a (short) time-out.
        engine->upload_agent = make_upload_agent(
            std::chrono::milliseconds(c.reply.mode == StubReply::Mode::NeverAnswer ? 300 : 10000), clock);

        upload_pass(*engine);

        EXPECT_EQ(count_status(RecordStatus::Synced), c.synced ? 3u : 0u);
        auto logs = new_logs();
        ASSERT_EQ(logs.size(), 1u);
        auto state = run();
        if (c.synced) {
            EXPECT_EQ(logs[0], "INFO Synced 3 times for Talven #5");
            EXPECT_EQ(state.next_attempt_ms, 0);
            EXPECT_EQ(config().clubName, "Ski Club");
        } else {
            const std::string head = "ERROR Failed to sync 3 times for Talven #5: ";
            ASSERT_EQ(logs[0].substr(0, head.size()), head);
            // The text for a broken connection comes from the HTTP client and may vary, so that
            // case checks just the head of the line and that the status shows the same text.
            if (!c.log.empty()) {
                EXPECT_EQ(logs[0].substr(head.size()), c.log);
            }
            EXPECT_EQ(state.upload_batch, 50u);
            EXPECT_EQ(wait_set(), c.wait);
            EXPECT_EQ(state.upload_status.lastError, logs[0].substr(head.size()));
        }
        stub.stop();  // lets a held request go
        stub.start();
    }
}

TEST_F(UploadWorker, MarksByIdentityOnlyTheSentTimes) {
    add_many(6, 3);
    stub.handle(PATH, [&](const StubRequest&) {
        // Meanwhile: a sent time was skipped, a new one came in.
        {
            // This handler takes store_mu while the pass waits for its reply, so the test would
            // hang if the pass held the lock during the request.
            std::lock_guard lock(engine->store_mu);
            engine->store.records[0].status = RecordStatus::Skipped;
            add_record(engine->store, make_record(6, 9, "late", NOON_US, NOON_US));
        }
        return StubReply::json(200, "{}");
    });
    clock->advance_ms(5);
    const int before = notified->load();
    upload_pass(*engine);
    auto recs = records();
    ASSERT_EQ(recs.size(), 4u);
    // A time skipped while it was on its way still ends as Synced, as the cloud does have it.
    // "late" was not in the request and stays Local, although it belongs to the same timer.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(recs[i].status, RecordStatus::Synced) << i;
        EXPECT_EQ(recs[i].syncTime, clock->now_us());
    }
    EXPECT_EQ(recs[3].status, RecordStatus::Local);
    EXPECT_GT(notified->load(), before);
    std::lock_guard lock(engine->store_mu);
    EXPECT_TRUE(engine->store.records_dirty);
}

TEST_F(UploadWorker, SuccessClearsTheFailureAndStoresANewClubName) {
    add_many(1, 100);
    stub.script(PATH, {StubReply::json(500, ""), StubReply::json(200, R"({"club_name":"Ski Club"})"),
                       StubReply::json(200, R"({"club_name":""})"), StubReply::json(200, R"({"club_name":"Snow Club"})")});
    {
        auto lock = lock_run_state(*engine);
        // A small batch makes 100 times last for four passes: the failure keeps it at the floor of
        // 10, and the successes then send 10, 20 and 40.
        engine->run.upload_batch = 10;
    }
    upload_pass(*engine);
    EXPECT_TRUE(run().upload_status.lastError.has_value());
    advance_to_next_attempt();

    // The same name, then an empty one: no settings file is written.
    upload_pass(*engine);
    upload_pass(*engine);
    EXPECT_FALSE(std::filesystem::exists(dir / "talven_config.json"));
    auto state = run();
    EXPECT_EQ(state.upload_status.lastOkAt, clock->now_ms());
    EXPECT_FALSE(state.upload_status.lastError || state.upload_status.lastErrorAt || state.upload_status.retryAt);

    // A name that differs and is not empty is the one case here that changes the settings and
    // writes their file.
    upload_pass(*engine);
    EXPECT_EQ(config().clubName, "Snow Club");
    auto written = testing::read_file(dir / "talven_config.json");
    EXPECT_NE(written.find("\"clubName\":\"Snow Club\""), std::string::npos) << written;
}

TEST_F(UploadWorker, ClubChangedDuringTheRequestKeepsTheNewClubsNameAndTimes) {
    add_many(2, 4);
    stub.handle(PATH, [&](const StubRequest&) {
        // The operator switches club with "resend" while this batch is out.
        change_settings(*engine, [](Config& c) {
            c.clubUUID = OTHER_CLUB;
            c.clubName = "New Club";
            c.devicePin = "9999";
        });
        {
            std::lock_guard lock(engine->store_mu);
            // The times are the same ones that are out in the request, so matching by identity
            // alone would mark them as Synced for a club that has not got them. The result has to
            // be checked against the club the batch was sent for.
            for (auto& r : engine->store.records) r.status = RecordStatus::Local;
        }
        {
            auto lock = lock_run_state(*engine);
            engine->run.next_attempt_ms = 0;
            engine->run.upload_status = UploadStatus{};
        }
        return StubReply::json(200, R"({"club_name":"Old Club"})");
    });
    upload_pass(*engine);
    // The success is still logged, since the old club did receive the batch, but neither the marks
    // nor the name from its reply are applied.
    EXPECT_EQ(count_status(RecordStatus::Local), 4u);
    EXPECT_EQ(config().clubName, "New Club");
    EXPECT_EQ(new_logs(), (std::vector<std::string>{"INFO Synced 4 times for Talven #2"}));

    // The next pass sends them to the new club and marks them.
    stub.reply(PATH, StubReply::json(200, R"({"club_name":"New Club"})"));
    upload_pass(*engine);
    auto reqs = stub.requests(PATH);
    ASSERT_EQ(reqs.size(), 2u);
    auto body = nlohmann::json::parse(reqs[1].body);
    EXPECT_EQ(body["club"], OTHER_CLUB);
    EXPECT_EQ(body["pin"], "9999");
    EXPECT_EQ(body["records"].size(), 4u);
    EXPECT_EQ(count_status(RecordStatus::Synced), 4u);
}

TEST_F(UploadWorker, FailureForALeftClubStillPaces) {
    add_many(2, 4);
    stub.handle(PATH, [&](const StubRequest&) {
        change_settings(*engine, [](Config& c) { c.clubUUID = OTHER_CLUB; });
        return StubReply::json(503, "");
    });
    upload_pass(*engine);
    EXPECT_EQ(new_logs(), (std::vector<std::string>{"ERROR Failed to sync 4 times for Talven #2: HTTP 503"}));
    // Unlike a success, a failure counts after a change of club too: the service that could not
    // cope is the same one, so the wait holds.
    EXPECT_EQ(wait_set(), 2000);
    EXPECT_EQ(count_status(RecordStatus::Local), 4u);
}

TEST_F(UploadWorker, EveryTimeArrivesOnceAfterTheServiceWasDown) {
    // Receipt times of the two timers alternate, even offsets for timer 1 and odd for timer 2, so
    // the choice of the latest timer keeps switching between them. Their instants overlap as well;
    // the timer number keeps the keys apart.
    for (uint32_t i = 0; i < 130; ++i)
        add(make_record(1, i + 1, "a" + std::to_string(i), NOON_US - 7200000000 + i, NOON_US - 100000 + 2 * i));
    for (uint32_t i = 0; i < 70; ++i)
        add(make_record(2, i + 1, "b" + std::to_string(i), NOON_US - 7200000000 + i, NOON_US - 100000 + 2 * i + 1));
    stub.stop();
    auto worker = start_worker();
    auto failures = [&] {
        size_t n = 0;
        for (const auto& e : logger->log_entries()) n += e.message.starts_with("Failed to sync");
        return n;
    };
    // Five failures bring the batch down to its floor and the wait to 32 s of fake time before the
    // service returns.
    ASSERT_TRUE(poll_until([&] { return failures() >= 5; }, 10000));
    // Times keep coming in while the service is away.
    for (uint32_t i = 0; i < 5; ++i) add(make_record(2, 100 + i, "late" + std::to_string(i), NOON_US + i, clock->now_us()));
    // Back, but flaky at first.
    stub.script(PATH, {StubReply::close_mid_reply(200, "{\"club_name\":\"Ski Club\"}"), StubReply::json(502, ""),
                       StubReply::json(200, "{}")});
    stub.start();
    ASSERT_TRUE(poll_until([&] { return count_status(RecordStatus::Local) == 0; }, 20000));
    stop_worker(worker);

    auto reqs = stub.requests(PATH);
    std::vector<Key> accepted;
    // Requests made while the stub was stopped did not reach it and are not in its list, so the
    // first two are the broken reply and the 502.
    for (size_t i = 2; i < reqs.size(); ++i)  // the first two were not accepted
        for (auto& k : sent_keys(reqs[i])) accepted.push_back(k);
    std::set<Key> unique(accepted.begin(), accepted.end());
    EXPECT_EQ(unique.size(), accepted.size()) << "a time was sent twice";
    std::set<Key> stored;
    for (const auto& r : records()) {
        EXPECT_EQ(r.status, RecordStatus::Synced);
        stored.emplace(r.deviceNum, r.microseconds, r.enteredBib);
    }
    // 130 + 70 + 5 late ones.
    EXPECT_EQ(stored.size(), 205u);
    EXPECT_EQ(unique, stored);
}

// The data folder replaced with no file-system event to tell (a bind
// mount, a full inotify table): the save's own check finds it out. The copy
// stops communicating, says so, writes nothing into the new folder and sends
// nothing more from memory, nor purges anything.
TEST_F(UploadWorker, AReplacedFolderFoundByTheSaveStopsUploadsAndWritesNothing) {
    const std::filesystem::path data = dir / "data";
    std::filesystem::create_directory(data);
    // O_PATH gives a reference to the folder without the right to read it, which is enough to keep
    // this directory in existence under whatever name it gets.
    const int held = ::open(data.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);  // as the running copy holds it
    ASSERT_GE(held, 0);
    {
        std::lock_guard lock(engine->store_mu);
        // The store is pointed at the subfolder and given its identity by hand, as the save
        // compares that identity with the folder it finds at the path.
        engine->store.data_dir = data;
        engine->store.data_dir_identity = folder_identity(data);
    }
    change_settings(*engine, [](Config& c) { c.wasRunning = true; });
    clock->set_now_us(BERLIN_JUN02_00_00_30);
    // One time is due for the purge and the other for upload, so that both would happen in the
    // passes below if communication had not stopped.
    add(make_record(1, 1, "101", BERLIN_JUN01_22_00, BERLIN_JUN01_22_00, RecordStatus::Synced));
    add(make_record(1, 2, "102", BERLIN_JUN02_00_00_30 - 1000, BERLIN_JUN02_00_00_30));

    // The path still exists afterwards and can be written to, so a check for existence would
    // notice nothing; just the identity differs.
    std::filesystem::rename(data, dir / "data.old");
    std::filesystem::create_directory(data);
    new_logs();
    flush_pass(*engine);
    const auto logs = new_logs();
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        fmt::format("ERROR The data folder {} was removed or replaced while Talven App ran: nothing "
                                    "more is saved in it",
                                    data.string())),
              logs.end());
    EXPECT_NE(std::find(logs.begin(), logs.end(),
                        fmt::format("ERROR Communication stopped: close this window and start Talven App again to go "
                                    "on with the folder now at {}",
                                    data.string())),
              logs.end());
    EXPECT_FALSE(config().wasRunning);
    {
        std::lock_guard lock(engine->store_mu);
        EXPECT_EQ(engine->store.save_failure[static_cast<size_t>(StoredFile::Records)],
                  "the data folder was removed or replaced");
    }

    // Several rounds with the waits skipped, so that a pass merely held back by pacing would get
    // its chance to send.
    for (int i = 0; i < 3; ++i) {
        upload_pass(*engine);
        flush_pass(*engine);
        advance_to_next_attempt();
    }
    EXPECT_TRUE(stub.requests().empty());
    EXPECT_EQ(records().size(), 2u);  // nothing purged
    EXPECT_TRUE(std::filesystem::is_empty(data));
    // Nor into the old one, wherever it went: it is no longer this copy's.
    for (const char* name : {"talven_records.json", "talven_purged.json", "talven_devices.json"})
        EXPECT_FALSE(std::filesystem::exists(dir / "data.old" / name)) << name;
    EXPECT_EQ(new_logs(), std::vector<std::string>{});  // said once
    ::close(held);
}

TEST_F(UploadWorker, ThreadEndsOnShutdownOrWhenTheEngineIsGone) {
    auto worker = start_worker();
    stop_worker(worker);

    // Taken back so that the second thread has just one reason to end: its weak pointer no longer
    // gives an engine.
    engine->shutdown_requested = false;
    auto second = start_worker();
    clock->advance_ms(1);
    engine.reset();
    // The join returning is the whole proof; a worker that did not end would hang the test here.
    second.join();
    SUCCEED();
}

}  // namespace
}  // namespace talven
