// The snapshot: its JSON for an empty store, the rules of its parts, and a
// randomised comparison with a plain gathering that counts and sorts every
// record on each call.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <regex>

#include <nlohmann/json.hpp>

#include "engine/received_lines.h"
#include "engine/upload_worker.h"
#include "engine_fixture.h"
#include "shell_fixture.h"
#include "shell/snapshot.h"
#include "store/store_load.h"

namespace talven {
namespace {

using testing::EngineFixture;
using nlohmann::ordered_json;

// Serves both as the engine's default address and as the apiUrl expected from an empty store,
// where no address has been saved.
constexpr const char* DEFAULT_API = "https://times.example.net";

// The initialiser is positional and so follows the field order of Record: device, number, channel,
// bib, device time, receipt time, type, status, sync time. The last stays unset even for a Synced
// record, so a test that wants syncTime in the JSON sets it afterwards.
Record rec(uint32_t dev, uint32_t num, int64_t micros, int64_t acquired, std::string bib = "1",
           RecordStatus status = RecordStatus::Local) {
    return Record{dev, num, "1", std::move(bib), micros, acquired, "T", status, std::nullopt};
}

Device dev(uint32_t n) {
    Device d;
    d.deviceNum = n;
    return d;
}

class SnapshotTest : public ::testing::Test {
protected:
    SnapshotTest() { f.engine->hosts.default_api_url = DEFAULT_API; }

    // Goes through add_record rather than pushing onto the records, and expects it to return true.
    // A failed ASSERT leaves just this helper and not the calling test, so later checks in that
    // test still run.
    void add(Record r) {
        std::lock_guard lock(f.engine->store_mu);
        ASSERT_TRUE(add_record(f.engine->store, std::move(r)));
    }
    void add_device_entry(uint32_t n) {
        std::lock_guard lock(f.engine->store_mu);
        add_device(f.engine->store, dev(n));
    }
    // Parsing into nlohmann::json sorts object keys alphabetically, so tests that use this helper
    // check values and not key order. Callers let go of the engine's mutexes before calling it.
    nlohmann::json snap(std::optional<uint32_t> open = std::nullopt) {
        return nlohmann::json::parse(snapshot_json(gather_snapshot(*f.engine, open)));
    }
    static std::vector<uint32_t> nums(const nlohmann::json& records) {
        std::vector<uint32_t> out;
        for (const auto& r : records) out.push_back(r["recordNum"].get<uint32_t>());
        return out;
    }

    EngineFixture f;
};

// The whole text is compared, so a renamed, added or reordered key fails here. The second pass
// opens timer 3, which has neither an entry nor records: openDevice still echoes 3 while the
// record list stays empty and its count 0.
TEST(SnapshotJson, EmptyStoreGivesTheDefaultsInKeyOrder) {
    testing::TempDir dir;
    auto store = load_store(dir.path());
    ASSERT_TRUE(store.ok());
    EngineParts parts;
    parts.store = std::move(store.value());
    parts.hosts.default_api_url = DEFAULT_API;
    auto engine = make_engine(std::move(parts));
    // The clock is replaced before the first gathering, so "now" can be written as a fixed number
    // in the expected text.
    engine->clock = std::make_shared<testing::FakeClock>();

    for (std::optional<uint32_t> open : {std::optional<uint32_t>{}, std::optional<uint32_t>{3}}) {
        std::string json = snapshot_json(gather_snapshot(*engine, open));
        // The identifier is not known in advance, so its shape is matched and the text found is
        // put into the expected JSON. The pattern requires a version digit of 4 and a variant
        // digit from 8 to b, the form of a random UUID.
        const std::regex install_id(
            R"re("installId":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})")re");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(json, m, install_id)) << json;
        // Literal braces are doubled for fmt. The three single placeholders take, in order, the
        // identifier, openDevice and the data directory, which is dumped as a JSON string so that
        // backslashes in a path come out escaped.
        const std::string expected = fmt::format(
            R"({{"revision":1,"now":1717243200000,"running":false,"startedAt":null,"paused":false,"port":null,)"
            R"("reconnecting":false,"modemBusy":false,"probing":false,)"
            R"("config":{{"maxDevices":9,"selectedPortPath":null,"manualPort":null,)"
            R"("apiUrl":"https://times.example.net","clubUUID":null,"clubName":null,"devicePin":null,)"
            R"("clubConfigured":false,"alwaysOnTop":false,"lastClockSync":null,"modemNetwork":null,)"
            R"("installId":"{}","theme":"dark"}},)"
            R"("devices":[],"totals":{{"local":0,"synced":0,"skipped":0}},"recent":[],"openDevice":{},)"
            R"("deviceRecords":[],"deviceRecordCount":0,)"
            R"("upload":{{"lastOkAt":null,"lastError":null,"lastErrorAt":null,"retryAt":null}},)"
            R"("dataDir":{},)"
            R"("saving":{{"settings":null,"timers":null,"times":null,"purgedKeys":null,"unsavedTimes":0}}}})",
            m[1].str(), open ? "3" : "null", nlohmann::json(dir.path().string()).dump());
        EXPECT_EQ(json, expected);
    }
}

// Fills a Snapshot by hand, without an engine, so only the writer is under test. Parsing with
// ordered_json keeps the keys as written, and dumping a part again therefore shows their order.
TEST(SnapshotJson, RecordsAndDevicesKeepTheirKeyOrderAndSyncTimeComesLastWhenSet) {
    Snapshot s;
    s.config.apiUrl = "a";
    s.config.theme = "dark";
    Record plain = rec(2, 7, -5, 9, "4\"2");
    Record synced = rec(2, 8, 10, 11, "43", RecordStatus::Synced);
    // An absent syncTime leaves its key out of a record altogether, whereas an unset field of a
    // device, such as lastTime, is written as null. The two records in recent show both forms.
    synced.syncTime = 12;
    s.recent = {plain, synced};
    SnapshotDevice d;
    d.device = dev(2);
    d.device.deviceID = "X1";
    d.device.lastRecord = 8;
    d.device.syncAt = 5;
    d.lastHeard = 6;
    d.batteryAux = true;
    d.counts = {1, 1, 0};
    d.latest = synced;
    s.devices = {d};
    const auto json = nlohmann::ordered_json::parse(snapshot_json(s));
    EXPECT_EQ(json["recent"][0].dump(),
              R"({"deviceNum":2,"recordNum":7,"chnlNum":"1","enteredBib":"4\"2","microseconds":-5,"acquired":9,)"
              R"("recordType":"T","status":"local"})");
    EXPECT_EQ(json["recent"][1].dump(),
              R"({"deviceNum":2,"recordNum":8,"chnlNum":"1","enteredBib":"43","microseconds":10,"acquired":11,)"
              R"("recordType":"T","status":"synced","syncTime":12})");
    EXPECT_EQ(json["devices"][0].dump(),
              R"({"deviceNum":2,"deviceID":"X1","lastRecord":8,"lastTime":null,"lastDay":null,"syncTime":null,)"
              R"("syncAt":5,"lastHeard":6,"batteryMain":false,"batteryAux":true,)"
              R"("counts":{"local":1,"synced":1,"skipped":0},)"
              R"("latest":{"deviceNum":2,"recordNum":8,"chnlNum":"1","enteredBib":"43","microseconds":10,)"
              R"("acquired":11,"recordType":"T","status":"synced","syncTime":12}})");
}

// The input mixes a backslash, a newline, a control byte, a valid two-byte character, a byte that
// can't occur in UTF-8 and a three-byte character cut short after two. The valid character passes
// through unescaped; the bad byte and the cut sequence become one U+FFFD each, so two replacements
// are expected.
TEST(SnapshotJson, TextsAreEscapedAndBadUtf8IsReplaced) {
    Snapshot s;
    s.config.apiUrl = "a";
    s.config.theme = "dark";
    s.dataDir = std::string("C:\\data\n\x01\xc3\xa9\xff\xe2\x82", 14);
    const std::string json = snapshot_json(s);
    EXPECT_NE(json.find(R"("dataDir":"C:\\data\n\u0001)"
                        "\xc3\xa9\xef\xbf\xbd\xef\xbf\xbd\","),
              std::string::npos)
        << json;
}

// The maximum is clamped to 1..99, so 0 shows as 1 and 150 as 99, and an absent one shows as 9. An
// empty address falls back to the default, but one of three spaces is kept because nothing is
// trimmed. Themes match by exact case: "Light" is not "light" and shows as dark.
TEST(SnapshotConfigRules, DefaultsClampsAndNormalises) {
    struct Case {
        std::optional<uint32_t> max;
        uint32_t shown_max;
        std::optional<std::string> api;
        std::string shown_api;
        std::optional<std::string> theme;
        std::string shown_theme;
    };
    const std::vector<Case> cases = {
        {std::nullopt, 9, std::nullopt, "https://default.example.net", "light", "light"},
        {0, 1, "", "https://default.example.net", "system", "system"},
        {5, 5, "   ", "   ", "Light", "dark"},
        {99, 99, "http://10.0.0.5:8080", "http://10.0.0.5:8080", "blue", "dark"},
        {150, 99, "x", "x", std::nullopt, "dark"},
        {4294967295u, 99, "x", "x", "dark", "dark"},
    };
    for (const Case& c : cases) {
        Config config;
        config.maxDevices = c.max;
        config.apiUrl = c.api;
        config.theme = c.theme;
        const SnapshotConfig s = snapshot_config(config, "https://default.example.net");
        EXPECT_EQ(s.maxDevices, c.shown_max) << c.max.value_or(0);
        EXPECT_EQ(s.apiUrl, c.shown_api);
        EXPECT_EQ(s.theme, c.shown_theme) << c.theme.value_or("(absent)");
    }
}

// Identifier and PIN must both be present and not empty. The name plays no part and is passed
// through unchanged: an empty name stays an empty string and does not become absent.
TEST(SnapshotConfigRules, ClubIsConfiguredOnlyWithIdentifierAndPin) {
    struct Case {
        std::optional<std::string> uuid, pin, name;
        bool configured;
    };
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, std::nullopt, false},
        {"c0ffee00-0000-4000-8000-000000000001", "", "Club", false},
        {"c0ffee00-0000-4000-8000-000000000001", std::nullopt, std::nullopt, false},
        {"", "1234", std::nullopt, false},
        {"c0ffee00-0000-4000-8000-000000000001", "1234", std::nullopt, true},
        {"c0ffee00-0000-4000-8000-000000000001", "1234", "", true},
    };
    for (const Case& c : cases) {
        Config config;
        config.clubUUID = c.uuid;
        config.devicePin = c.pin;
        config.clubName = c.name;
        const SnapshotConfig s = snapshot_config(config, "x");
        EXPECT_EQ(s.clubConfigured, c.configured) << c.uuid.value_or("-") << " / " << c.pin.value_or("-");
        EXPECT_EQ(s.clubName, c.name);
    }
}

TEST_F(SnapshotTest, OpenTimerShowsItsNewest500ByDeviceTimeAndCountsAll) {
    add_device_entry(4);
    // Device times interleaved with receipt, so device-time order differs
    // from store and receipt order.
    for (uint32_t i = 1; i <= 600; ++i) add(rec(4, i, static_cast<int64_t>((i * 7919) % 600) * 1000, i));
    // This time has by far the largest device time, so it would head the list if the open timer's
    // records were not filtered by number. Its receipt time of 1 also keeps it out of recent.
    add(rec(5, 1, 999999999, 1));
    auto s = snap(4);
    ASSERT_EQ(s["deviceRecords"].size(), 500u);
    EXPECT_EQ(s["deviceRecordCount"], 600);
    // 7919 and 600 share no factor, so the 600 products give every remainder from 0 to 599 once.
    // The device times are thus 0 to 599,000 in steps of 1,000, and the newest 500 run from
    // 599,000 down to 100,000.
    EXPECT_EQ(s["deviceRecords"][0]["microseconds"], 599000);
    EXPECT_EQ(s["deviceRecords"][499]["microseconds"], 100000);
    for (const auto& r : s["deviceRecords"]) EXPECT_EQ(r["deviceNum"], 4);
    EXPECT_EQ(s["recent"].size(), 100u);
    EXPECT_EQ(s["recent"][0]["recordNum"], 600);

    // No open timer and an open timer without records must give the same empty list and zero
    // count.
    for (std::optional<uint32_t> other : {std::optional<uint32_t>{}, std::optional<uint32_t>{6}}) {
        auto none = snap(other);
        EXPECT_EQ(none["deviceRecords"].size(), 0u);
        EXPECT_EQ(none["deviceRecordCount"], 0);
    }
}

TEST_F(SnapshotTest, RecentHoldsTheNewest100) {
    // The times are spread over timers 1 to 3, which shows that recent is one list across timers
    // and not one per timer. Receipt times rise with i, so the newest 100 are the numbers 150 down
    // to 51, while the totals still count all 150.
    for (uint32_t i = 1; i <= 150; ++i) add(rec(1 + i % 3, i, i, 1000 + i));
    auto s = snap();
    ASSERT_EQ(s["recent"].size(), 100u);
    EXPECT_EQ(s["recent"][0]["recordNum"], 150);
    EXPECT_EQ(s["recent"][99]["recordNum"], 51);
    EXPECT_EQ(s["totals"], nlohmann::json::parse(R"({"local":150,"synced":0,"skipped":0})"));
}

TEST_F(SnapshotTest, TiesFollowRecordNumberThenStoreOrder) {
    add_device_entry(1);
    add_device_entry(2);
    add(rec(1, 3, 100, 50, "a"));  // same receipt as the next two
    add(rec(1, 4, 100, 50, "b"));  // larger record number: first
    add(rec(2, 3, 100, 50, "c"));  // equal in both to the first: after it
    // A higher record number does not help here: receipt time is compared first, and 40 is older
    // than 50, so this one comes last.
    add(rec(2, 9, 100, 40, "d"));
    auto s = snap(1);
    std::vector<std::string> order;
    for (const auto& r : s["recent"]) order.push_back(r["enteredBib"]);
    EXPECT_EQ(order, (std::vector<std::string>{"b", "a", "c", "d"}));
    // Equal device times keep store order.
    order.clear();
    for (const auto& r : s["deviceRecords"]) order.push_back(r["enteredBib"]);
    EXPECT_EQ(order, (std::vector<std::string>{"a", "b"}));
}

// Two different orders are in play: latest goes by receipt time, the open timer's list by device
// time. The two records are built so that each order puts a different one first.
TEST_F(SnapshotTest, LatestIsTheRecordReceivedLastNotTheLatestDeviceTime) {
    add_device_entry(3);
    add(rec(3, 1, 9000, 100, "late-device-time"));
    add(rec(3, 2, 1000, 200, "received-last"));
    auto s = snap(3);
    EXPECT_EQ(s["devices"][0]["latest"]["enteredBib"], "received-last");
    EXPECT_EQ(s["deviceRecords"][0]["enteredBib"], "late-device-time");
}

// A timer can have records without having an entry in the device list. Timer 77 gets no row of its
// own, yet its skipped record counts in the totals and leads recent. Timer 9 is the reverse case,
// a row with zero counts and a null latest.
TEST_F(SnapshotTest, RecordsOfATimerWithoutEntryCountInTotalsAndRecentOnly) {
    add_device_entry(9);
    add_device_entry(2);
    add(rec(2, 1, 1, 1));
    add(rec(77, 1, 2, 2, "1", RecordStatus::Skipped));
    auto s = snap();
    ASSERT_EQ(s["devices"].size(), 2u);
    EXPECT_EQ(s["devices"][0]["deviceNum"], 2);  // sorted by number
    EXPECT_EQ(s["devices"][1]["deviceNum"], 9);
    EXPECT_EQ(s["devices"][1]["latest"], nullptr);
    EXPECT_EQ(s["devices"][1]["counts"], nlohmann::json::parse(R"({"local":0,"synced":0,"skipped":0})"));
    EXPECT_EQ(s["totals"], nlohmann::json::parse(R"({"local":1,"synced":0,"skipped":1})"));
    EXPECT_EQ(s["recent"][0]["deviceNum"], 77);
}

TEST_F(SnapshotTest, BatteryWarningIsActiveFor90Seconds) {
    add_device_entry(1);
    const int64_t now = f.clock->now_ms();
    struct Case {
        int64_t age_ms;
        bool active;
    };
    // The limit is exclusive: at an age of 89,999 ms the warning shows, at 90,000 it is gone. A
    // stamp 5 s in the future gives a negative age, which is below the limit and counts as active.
    for (const Case c : {Case{89'999, true}, Case{90'000, false}, Case{0, true}, Case{-5'000, true}}) {
        {
            auto run = lock_run_state(*f.engine);
            // The first element is the main battery's stamp and the second the auxiliary's, which
            // stays unset here. The inner scope releases the run state before the snapshot is
            // gathered.
            f.engine->run.battery_warnings[1] = {now - c.age_ms, std::nullopt};
        }
        auto s = snap();
        EXPECT_EQ(s["devices"][0]["batteryMain"], c.active) << c.age_ms;
        EXPECT_EQ(s["devices"][0]["batteryAux"], false);
    }
}

// The two flags come from different places under different mutexes: modemBusy from the link inside
// the running daemon, probing from whether the modem slot holds a link. The daemon is dropped
// before the slot is filled, so each half of the test sees one source alone.
TEST_F(SnapshotTest, ModemBusyIsTheRunningLinksFlagAndProbingTheModemSlot) {
    auto daemon = std::make_shared<Daemon>();
    daemon->link = std::make_shared<Link>();
    daemon->link->busy = true;
    {
        std::lock_guard lock(f.engine->daemon_mu);
        f.engine->daemon = daemon;
    }
    auto s = snap();
    EXPECT_EQ(s["modemBusy"], true);
    EXPECT_EQ(s["probing"], false);
    {
        std::lock_guard lock(f.engine->daemon_mu);
        f.engine->daemon.reset();
    }
    {
        std::lock_guard lock(f.engine->modem_mu);
        f.engine->modem_link = std::make_shared<Link>();
    }
    s = snap();
    EXPECT_EQ(s["modemBusy"], false);
    EXPECT_EQ(s["probing"], true);
}

TEST_F(SnapshotTest, RunStateAndUploadStatusAreCopied) {
    {
        auto run = lock_run_state(*f.engine);
        f.engine->run.running = true;
        f.engine->run.paused = true;
        f.engine->run.reconnecting = true;
        f.engine->run.started_at = 17;
        f.engine->run.port = "/dev/ttyUSB0";
        // Positional again: last success, error text, time of the error, next retry. The dump
        // checked below lists the same fields in alphabetical order because snap parses into a
        // key-sorting type.
        f.engine->run.upload_status = {1, "Moxen returned 500", 2, 3};
    }
    auto s = snap();
    EXPECT_EQ(s["running"], true);
    EXPECT_EQ(s["paused"], true);
    EXPECT_EQ(s["reconnecting"], true);
    EXPECT_EQ(s["startedAt"], 17);
    EXPECT_EQ(s["port"], "/dev/ttyUSB0");
    EXPECT_EQ(s["upload"].dump(), R"({"lastError":"Moxen returned 500","lastErrorAt":2,"lastOkAt":1,"retryAt":3})");
}

TEST(SnapshotCommand, AnswersThroughTheDispatcherAndFollowsAClubChange) {
    testing::ShellFixture f;
    // Leaving out openDevice and passing null mean the same, no open timer. A negative number is
    // refused as an error and not wrapped into a large unsigned one.
    for (const nlohmann::json& args : {nlohmann::json::object(), nlohmann::json{{"openDevice", nullptr}}}) {
        const testing::Answer a = f.call("snapshot", args);
        ASSERT_TRUE(a.ok) << a.text;
        EXPECT_EQ(nlohmann::json::parse(a.text)["openDevice"], nullptr);
    }
    EXPECT_FALSE(f.call("snapshot", {{"openDevice", -1}}).ok);

    {
        std::lock_guard lock(f.fx.engine->store_mu);
        add_record(f.fx.engine->store, rec(1, 1, 10, 10));
        add_record(f.fx.engine->store, rec(1, 2, 20, 20, "2", RecordStatus::Synced));
    }
    const std::string first = "c0ffee00-0000-4000-8000-000000000001";
    const std::string second = "c0ffee00-0000-4000-8000-000000000002";
    // The first club is set without saying what becomes of existing times, and the totals stay at
    // one local and one synced. Changing club with "new" turns the local time into a skipped one
    // and leaves the synced one alone; "resend" then makes both local, the skipped as well as the
    // synced.
    ASSERT_TRUE(f.call("set_club", {{"uuid", first}, {"pin", "1"}}).ok);
    auto totals = [&] { return nlohmann::json::parse(f.call("snapshot").text)["totals"].dump(); };
    EXPECT_EQ(totals(), R"({"local":1,"skipped":0,"synced":1})");
    ASSERT_TRUE(f.call("set_club", {{"uuid", second}, {"pin", "2"}, {"times", "new"}}).ok);
    EXPECT_EQ(totals(), R"({"local":0,"skipped":1,"synced":1})");
    ASSERT_TRUE(f.call("set_club", {{"uuid", first}, {"pin", "1"}, {"times", "resend"}}).ok);
    EXPECT_EQ(totals(), R"({"local":2,"skipped":0,"synced":0})");
}

// --- the randomised comparison ---------------------------------------------

// The snapshot as the plain algorithm gathers it: one pass for the counts, a
// stable sort of all records, a walk for each timer's latest, a stable sort
// of the open timer's records.
Snapshot plain_gather(Engine& engine, std::optional<uint32_t> open) {
    // Takes store_mu before run_mu and holds both to the end, so the caller must hold neither. It
    // does not fill modemBusy or probing: drive never installs a daemon or a modem link, and an
    // operation that did would need them set here too.
    std::lock_guard store_lock(engine.store_mu);
    std::lock_guard run_lock(engine.run_mu);
    const Store& store = engine.store;
    const RunState& run = engine.run;
    Snapshot s;

    std::map<uint32_t, StatusCounts> counts;
    // Counts are kept per timer number found in the records, with or without a device entry, and
    // the totals are summed from this map. That is how times of a timer without an entry still
    // reach the totals.
    for (const Record& r : store.records) {
        StatusCounts& c = counts[r.deviceNum];
        (r.status == RecordStatus::Local ? c.local : r.status == RecordStatus::Synced ? c.synced : c.skipped) += 1;
    }
    for (const auto& [n, c] : counts) {
        s.totals.local += c.local;
        s.totals.synced += c.synced;
        s.totals.skipped += c.skipped;
    }

    std::vector<const Record*> sorted;
    for (const Record& r : store.records) sorted.push_back(&r);
    // Newest receipt first, then the higher record number; a stable sort leaves full ties in store
    // order. Recent and each timer's latest are both read from this one order, so they agree on
    // ties.
    std::stable_sort(sorted.begin(), sorted.end(), [](const Record* a, const Record* b) {
        if (a->acquired != b->acquired) return a->acquired > b->acquired;
        return a->recordNum > b->recordNum;
    });
    std::map<uint32_t, const Record*> latest;
    // emplace does nothing when the key exists, so the first record met for a timer stays. As the
    // list runs newest first, that is the one received last; plain assignment would leave the
    // oldest.
    for (const Record* r : sorted) latest.emplace(r->deviceNum, r);

    const int64_t now = engine.clock->now_ms();
    for (const Device& d : store.devices) {
        SnapshotDevice e;
        e.device = d;
        if (auto heard = run.last_heard.find(d.deviceNum); heard != run.last_heard.end()) e.lastHeard = heard->second;
        if (auto w = run.battery_warnings.find(d.deviceNum); w != run.battery_warnings.end()) {
            e.batteryMain = w->second[0] && now - *w->second[0] < 90'000;
            e.batteryAux = w->second[1] && now - *w->second[1] < 90'000;
        }
        if (auto c = counts.find(d.deviceNum); c != counts.end()) e.counts = c->second;
        if (auto l = latest.find(d.deviceNum); l != latest.end()) e.latest = *l->second;
        s.devices.push_back(std::move(e));
    }
    std::stable_sort(s.devices.begin(), s.devices.end(), [](const SnapshotDevice& a, const SnapshotDevice& b) {
        return a.device.deviceNum < b.device.deviceNum;
    });

    s.openDevice = open;
    if (open) {
        std::vector<const Record*> of_open;
        for (const Record& r : store.records)
            if (r.deviceNum == *open) of_open.push_back(&r);
        std::stable_sort(of_open.begin(), of_open.end(),
                         [](const Record* a, const Record* b) { return a->microseconds > b->microseconds; });
        // The count is taken before the cap, so it can exceed the length of the list: 600 records
        // give a count of 600 and 500 entries.
        s.deviceRecordCount = of_open.size();
        for (size_t i = 0; i < of_open.size() && i < 500; ++i) s.deviceRecords.push_back(*of_open[i]);
    }

    const Config& c = store.config;
    s.config.maxDevices = std::clamp<uint32_t>(c.maxDevices.value_or(9), 1, 99);
    s.config.selectedPortPath = c.selectedPortPath;
    s.config.manualPort = c.manualPort;
    s.config.apiUrl = c.apiUrl && !c.apiUrl->empty() ? *c.apiUrl : engine.hosts.default_api_url;
    s.config.clubUUID = c.clubUUID;
    s.config.clubName = c.clubName;
    s.config.devicePin = c.devicePin;
    s.config.clubConfigured = c.clubUUID && !c.clubUUID->empty() && c.devicePin && !c.devicePin->empty();
    s.config.alwaysOnTop = c.alwaysOnTop;
    s.config.lastClockSync = c.lastClockSync;
    s.config.modemNetwork = c.modemNetwork;
    s.config.installId = c.installId;
    // Comparing an absent theme with a text gives false, so the dereference is reached only when a
    // theme is present and is one of the two accepted words.
    s.config.theme = c.theme == "light" || c.theme == "system" ? *c.theme : std::string("dark");

    s.revision = engine.revision.load();
    s.now = now;
    s.running = run.running;
    s.startedAt = run.started_at;
    s.paused = run.paused;
    s.port = run.port;
    s.reconnecting = run.reconnecting;
    for (size_t i = 0; i < sorted.size() && i < 100; ++i) s.recent.push_back(*sorted[i]);
    s.upload = run.upload_status;
    s.dataDir = store.data_dir.string();
    s.saving.failures = store.save_failure;
    s.saving.unsavedTimes = store.unsaved_times.size();
    return s;
}

// The same snapshot written by the JSON library, key by key.
std::string library_json(const Snapshot& s) {
    // Turns an unset optional into null so that its key is still written.
    auto opt = [](const auto& v) { return v ? ordered_json(*v) : ordered_json(nullptr); };
    auto counts_json = [](const StatusCounts& c) {
        ordered_json j;
        j["local"] = c.local;
        j["synced"] = c.synced;
        j["skipped"] = c.skipped;
        return j;
    };
    auto record_json = [](const Record& r) {
        ordered_json j;
        j["deviceNum"] = r.deviceNum;
        j["recordNum"] = r.recordNum;
        j["chnlNum"] = r.chnlNum;
        j["enteredBib"] = r.enteredBib;
        j["microseconds"] = r.microseconds;
        j["acquired"] = r.acquired;
        j["recordType"] = r.recordType;
        j["status"] = record_status_text(r.status);
        if (r.syncTime) j["syncTime"] = *r.syncTime;
        return j;
    };
    auto records_json = [&](const std::vector<Record>& records) {
        ordered_json a = ordered_json::array();
        for (const Record& r : records) a.push_back(record_json(r));
        return a;
    };
    ordered_json devices = ordered_json::array();
    for (const SnapshotDevice& e : s.devices) {
        const Device& d = e.device;
        ordered_json j;
        j["deviceNum"] = d.deviceNum;
        j["deviceID"] = opt(d.deviceID);
        j["lastRecord"] = opt(d.lastRecord);
        j["lastTime"] = opt(d.lastTime);
        j["lastDay"] = opt(d.lastDay);
        j["syncTime"] = opt(d.syncTime);
        j["syncAt"] = opt(d.syncAt);
        j["lastHeard"] = opt(e.lastHeard);
        j["batteryMain"] = e.batteryMain;
        j["batteryAux"] = e.batteryAux;
        j["counts"] = counts_json(e.counts);
        j["latest"] = e.latest ? record_json(*e.latest) : ordered_json(nullptr);
        devices.push_back(std::move(j));
    }
    const SnapshotConfig& c = s.config;
    ordered_json config;
    config["maxDevices"] = c.maxDevices;
    config["selectedPortPath"] = opt(c.selectedPortPath);
    config["manualPort"] = opt(c.manualPort);
    config["apiUrl"] = c.apiUrl;
    config["clubUUID"] = opt(c.clubUUID);
    config["clubName"] = opt(c.clubName);
    config["devicePin"] = opt(c.devicePin);
    config["clubConfigured"] = c.clubConfigured;
    config["alwaysOnTop"] = c.alwaysOnTop;
    config["lastClockSync"] = opt(c.lastClockSync);
    config["modemNetwork"] = opt(c.modemNetwork);
    config["installId"] = opt(c.installId);
    config["theme"] = c.theme;

    ordered_json j;
    j["revision"] = s.revision;
    j["now"] = s.now;
    j["running"] = s.running;
    j["startedAt"] = opt(s.startedAt);
    j["paused"] = s.paused;
    j["port"] = opt(s.port);
    j["reconnecting"] = s.reconnecting;
    j["modemBusy"] = s.modemBusy;
    j["probing"] = s.probing;
    j["config"] = std::move(config);
    j["devices"] = std::move(devices);
    j["totals"] = counts_json(s.totals);
    j["recent"] = records_json(s.recent);
    j["openDevice"] = opt(s.openDevice);
    j["deviceRecords"] = records_json(s.deviceRecords);
    j["deviceRecordCount"] = s.deviceRecordCount;
    // A braced list whose elements are all pairs starting with a string becomes an object in this
    // library, not an array. ordered_json keeps the pairs in the order given.
    j["upload"] = {{"lastOkAt", opt(s.upload.lastOkAt)},
                   {"lastError", opt(s.upload.lastError)},
                   {"lastErrorAt", opt(s.upload.lastErrorAt)},
                   {"retryAt", opt(s.upload.retryAt)}};
    j["dataDir"] = s.dataDir;
    // An empty text means no failure and is written as null. The index follows the order settings,
    // timers, times, purged keys.
    const auto failure = [&](size_t i) {
        return s.saving.failures[i].empty() ? ordered_json(nullptr) : ordered_json(s.saving.failures[i]);
    };
    j["saving"] = {{"settings", failure(0)},
                   {"timers", failure(1)},
                   {"times", failure(2)},
                   {"purgedKeys", failure(3)},
                   {"unsavedTimes", s.saving.unsavedTimes}};
    // Compact output with non-ASCII characters left as they are. The replace handler is needed
    // because the bibs include broken UTF-8, on which the default strict handler would throw.
    return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
}

// Drives one store through random adds (re-sent and re-stamped times among
// them), upload marks, club changes, purges, reloads and run-state changes,
// comparing every snapshot with the plain one.
void drive(uint32_t seed, int steps) {
    SCOPED_TRACE(fmt::format("seed {}", seed));
    EngineFixture f;
    Engine& engine = *f.engine;
    // The seed fixes the sequence of draws, so a failing run can be repeated from the seed in the
    // trace. Adding, removing or reordering a draw changes every later step.
    std::mt19937 rng(seed);
    auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    // Two draws depend on this list's length: the one for bibs uses size(), while the one for the
    // upload error text further down has 11 written out as the last index.
    const std::vector<std::string> bibs = {"1", "42", "0042", "\"", "a\\b", "t\tab", "\x01", "\xc3\xa9t\xc3\xa9",
                                           "\xff", "\xe2\x82", "", "7"};
    const std::vector<uint32_t> timers = {1, 2, 3, 5, 42};  // 42 never gets an entry
    std::map<uint32_t, uint32_t> next_num;
    int64_t clock_us = 1'000'000;

    auto random_record = [&]() {
        // Timer 1 gets most, so its list passes the cap of 500.
        const uint32_t n = pick(0, 9) < 5 ? 1 : timers[static_cast<size_t>(pick(1, 4))];
        Record r;
        r.deviceNum = n;
        r.recordNum = ++next_num[n];
        // The counter has already moved on, so a re-sent number from 1 to 5 leaves a gap in the
        // timer's sequence. The record carries freshly drawn values, so it may clash with an
        // earlier one of the same number but different contents.
        if (pick(0, 9) == 0) r.recordNum = static_cast<uint32_t>(pick(1, 5));  // re-sent from the start
        r.chnlNum = std::to_string(pick(1, 2));
        r.enteredBib = bibs[static_cast<size_t>(pick(0, static_cast<int>(bibs.size()) - 1))];
        r.microseconds = static_cast<int64_t>(pick(0, 400)) * 1000;  // ties on purpose
        clock_us += pick(0, 2);                                       // equal receipt times too
        r.acquired = pick(0, 19) == 0 ? static_cast<int64_t>(pick(0, 1'000'000)) : clock_us;  // clock set back
        r.recordType = "T";
        const int status = pick(0, 9);
        // Out of ten draws about seven are local, two synced and one skipped.
        r.status = status < 7 ? RecordStatus::Local : status < 9 ? RecordStatus::Synced : RecordStatus::Skipped;
        if (r.status == RecordStatus::Synced) r.syncTime = clock_us;
        return r;
    };

    // A race day already under way, loaded from its files, so the index
    // starts from a load and the open timer is past the cap of 500.
    {
        std::lock_guard lock(engine.store_mu);
        for (int i = 0; i < 1200; ++i) add_record(engine.store, random_record());
        (void)save_dirty(engine.store);
        auto loaded = load_store(engine.store.data_dir);
        ASSERT_TRUE(loaded.ok());
        engine.store = std::move(loaded.value());
    }

    std::vector<Record> last_batch;
    size_t max_open = 0;
    for (int step = 0; step < steps; ++step) {
        // Draws below 92 change the store: 60 in 100 add a time, the rest re-stamp, mark, change
        // club, purge, add a device or change settings. 92 and 93 reload, and 94 upwards touch the
        // run state. With an empty store, the re-stamp range falls through to the upload marks, so
        // no index is drawn from nothing.
        const int op = pick(0, 99);
        {
            std::lock_guard lock(engine.store_mu);
            Store& store = engine.store;
            if (op < 60) {
                Record r = random_record();
                // Keeps copies of what was added since the last upload mark. By the time they are
                // marked, the stored records may have been re-stamped, re-sent, skipped or purged,
                // so mark_synced also meets copies that no longer match the store.
                last_batch.push_back(r);
                add_record(store, r);
            } else if (op < 66 && !store.records.empty()) {
                // A re-stamp after a clock sync: the timer sends its record
                // again with an adjusted device time.
                Record r = store.records[static_cast<size_t>(pick(0, static_cast<int>(store.records.size()) - 1))];
                r.microseconds += pick(-3, 3) * 1000;
                // Advances the running clock first and then stores the new value, so the
                // re-stamped record is received later than the clock value used before it.
                r.acquired = clock_us += 1;
                r.status = RecordStatus::Local;
                r.syncTime.reset();
                add_record(store, r);
            } else if (op < 76) {
                std::vector<Record> batch;
                // Drops about one in three, as if only part of an upload had been accepted; the
                // dropped ones are forgotten and not offered again.
                for (const Record& r : last_batch)
                    if (pick(0, 2) != 0) batch.push_back(r);
                mark_synced(store, batch, clock_us);
                last_batch.clear();
            } else if (op < 80) {
                // A club change: "resend" makes everything local, "new" skips the unsent.
                const bool resend = pick(0, 1) == 0;
                for (Record& r : store.records) {
                    if (resend)
                        set_record_status(store, r, RecordStatus::Local);
                    else if (r.status == RecordStatus::Local)
                        set_record_status(store, r, RecordStatus::Skipped);
                }
            } else if (op < 86) {
                purge_synced(store, static_cast<int64_t>(pick(0, 400)) * 1000, 0);
            } else if (op < 90) {
                // The draw stops at index 3, which keeps timer 42 without an entry for the whole
                // run. Repeated draws of the other four send add_device numbers it already has.
                const uint32_t n = timers[static_cast<size_t>(pick(0, 3))];
                Device d = dev(n);
                d.deviceID = fmt::format("T{}", pick(0, 9));
                if (pick(0, 1)) d.lastRecord = next_num[n];
                add_device(store, std::move(d));
            } else if (op < 92) {
                change_settings_locked(store, [&](Config& c) {
                    // Reaches below 1 and above 99 so that both ends of the clamp are met. In the
                    // same way "Light" exercises the fallback to dark, and an empty PIN the
                    // unconfigured club.
                    c.maxDevices = static_cast<uint32_t>(pick(0, 120));
                    c.theme = pick(0, 1) ? "light" : "Light";
                    c.clubUUID = "c0ffee00-0000-4000-8000-000000000001";
                    c.devicePin = pick(0, 1) ? "" : "1234";
                });
            }
        }
        // A separate chain, because the scope above holds store_mu and these branches take their
        // own locks. Saving comes first, or the load would bring back an older state than the one
        // in memory.
        if (op >= 92 && op < 94) {
            // A reload: what was saved comes back in store order.
            std::lock_guard lock(engine.store_mu);
            (void)save_dirty(engine.store);
            auto loaded = load_store(engine.store.data_dir);
            ASSERT_TRUE(loaded.ok());
            engine.store = std::move(loaded.value());
        } else if (op >= 94) {
            auto run = lock_run_state(engine);
            const uint32_t n = timers[static_cast<size_t>(pick(0, 4))];
            engine.run.last_heard[n] = f.clock->now_ms() - pick(0, 5000);
            // The ages lie within 10 ms of the 90,000 ms limit on either side, so both results
            // turn up and an off-by-one in the comparison shows.
            engine.run.battery_warnings[n][static_cast<size_t>(pick(0, 1))] = f.clock->now_ms() - pick(89'990, 90'010);
            engine.run.running = pick(0, 1);
            engine.run.upload_status.lastError = bibs[static_cast<size_t>(pick(0, 11))];
        }
        // Four equally likely cases: no open timer, the timer with the long list, one of the
        // others including 42, which has records but no entry, and 999, which has neither.
        const int which = pick(0, 3);
        const std::optional<uint32_t> open = which == 0   ? std::nullopt
                                             : which == 1 ? std::optional<uint32_t>{1}
                                             : which == 2 ? std::optional<uint32_t>{timers[static_cast<size_t>(pick(1, 4))]}
                                                          : std::optional<uint32_t>{999};
        const Snapshot plain = plain_gather(engine, open);
        const std::string built = snapshot_json(gather_snapshot(engine, open));
        // Both sides go through the same writer, so a difference here lies in the gathering. An
        // error in the writer itself would cancel out, which is why the library comparison is
        // needed as well.
        ASSERT_EQ(built, snapshot_json(plain)) << "step " << step << " open " << open.value_or(0);
        // The writer itself against the library, on texts with quotes,
        // control characters and broken UTF-8 (less often: it is slow).
        if (step % 16 == 0) {
            ASSERT_EQ(built, library_json(plain)) << "step " << step;
        }
        std::lock_guard lock(engine.store_mu);
        // The largest count is kept because purges can shrink timer 1's list again before the run
        // ends.
        max_open = std::max(max_open, engine.store.record_order.record_count(1));
    }
    // Without this check the comparison could pass without ever cutting the open timer's list, for
    // example after a change to the weights or the number of starting records.
    EXPECT_GT(max_open, 500u) << "the run never passed the cap of the open timer";
}

TEST(SnapshotRandomised, EverySnapshotMatchesThePlainAlgorithm) {
    // A failed ASSERT ends only the drive it occurs in, so the second seed still runs. With 350
    // steps, the library comparison is made 22 times per seed, at steps 0, 16 and so on up to 336.
    for (uint32_t seed : {1u, 2u}) drive(seed, 350);
}

}  // namespace
}  // namespace talven
