// Loading the store at start: what is read, what is refused with which
// reason, and that an unusable file is never lost.
#include <random>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/upload_worker.h"
#include "fake_clock.h"
#include "store/config_json.h"
#include "store/devices_json.h"
#include "store/purged_keys_json.h"
#include "store/store.h"
#include "store/store_files.h"
#include "store/store_load.h"
#include "temp_dir.h"

namespace talven {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// FakeClock's default start, in ms: the suffix of moved-aside files.
constexpr const char* ASIDE_SUFFIX = ".unreadable-1717243200000";

// A version 4 UUID in lowercase: the third group starts with 4 and the fourth with 8, 9, a or b.
// Callers use regex_match, so the whole string has to fit and nothing may surround the UUID.
const std::regex UUID_V4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

// One complete time entry without syncTime, which may be absent. The text is 125 characters long,
// 108 of them before the status key, and several expected columns below are counted from these
// lengths, so a change here shifts them.
const char* const RECORD_JSON =
    R"({"deviceNum":1,"recordNum":2,"chnlNum":"1","enteredBib":"12","microseconds":5,"acquired":6,)"
    R"("recordType":"0","status":"local"})";

// Gives each test its own folder and a clock whose time ends up in the name of a moved-aside file,
// so that name can be predicted. Tests play a restart by calling load() again on the same folder.
struct LoadFixture : ::testing::Test {
    TempDir dir;
    FakeClock clock;

    // A failed load is reported here with its error text. Problems with single files do not count
    // as failure: they arrive in Store::messages, which each test checks itself.
    Store load() {
        auto r = load_store(dir.path(), clock);
        EXPECT_TRUE(r) << r.error();
        return std::move(r).value();
    }
    // Builds the whole warning for a file that was moved aside, including the full path of the
    // kept copy. A file that could not be moved gets a different text, which the tests concerned
    // spell out.
    std::string warning(const std::string& name, const std::string& reason) {
        return name + " could not be read (" + reason + "). It was kept as " + (dir / name).string() + ASIDE_SUFFIX +
               " and the app started without it.";
    }
};

// Only the settings are written at a first start, because the new installId has to survive until
// the next one. Timers and times have nothing to save yet, so no empty files for them may appear.
TEST_F(LoadFixture, FreshFolderGetsOnlyTheSettingsFileAndAnInstallId) {
    Store s = load();
    EXPECT_TRUE(s.messages.empty());
    EXPECT_TRUE(s.devices.empty());
    EXPECT_TRUE(s.records.empty());
    EXPECT_FALSE(s.devices_dirty || s.records_dirty);
    ASSERT_TRUE(s.config.installId);
    EXPECT_TRUE(std::regex_match(*s.config.installId, UUID_V4)) << *s.config.installId;

    // Listing the folder, rather than asking for single names, also catches a leftover temporary
    // file.
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"talven_config.json"});
    // Pins the exact bytes: fixed key order, no spaces, and unset values written as null instead
    // of being left out.
    EXPECT_EQ(read_file(dir / "talven_config.json"),
              R"({"maxDevices":null,"selectedPortPath":null,"manualPort":null,"apiUrl":null,"clubUUID":null,)"
              R"("clubName":null,"devicePin":null,"installId":")" +
                  *s.config.installId +
                  R"(","alwaysOnTop":false,"lastClockSync":null,"modemNetwork":null,"wasRunning":false,"theme":null})");

    // The second load must find the identifier stored by the first. Generating one at each start
    // would change it here.
    std::string id = *s.config.installId;
    Store again = load();
    EXPECT_EQ(again.config.installId, id);
    EXPECT_TRUE(again.messages.empty());
}

// Loading checks the types of the settings but not their sense: 500 or 0 for maxDevices and an
// unknown theme pass through unchanged. The file is then written again in full form, so short,
// positional and extended files all end up alike.
TEST_F(LoadFixture, SettingsAreTakenAsReadAndRewrittenWhole) {
    struct Case {
        std::string file;
        Config expected;
    };
    Config empty_id;
    empty_id.installId = "";
    // Goes with the file that has an extra futureKey. The key is skipped with its nested value and
    // is gone after the rewrite, since the file is then compared with the output for the known
    // fields alone.
    Config odd;
    odd.maxDevices = 500;
    odd.theme = "neon";
    odd.installId = "kept";
    odd.alwaysOnTop = true;
    // Goes with the positional file, whose twelve values follow the order in which the settings
    // are written. The thirteenth, theme, is left off and stays unset.
    Config zero;
    zero.maxDevices = 0;
    // The smallest 64-bit value has to be computed, because C++ reads a minus sign and a number
    // separately and 9223372036854775808 alone does not fit a signed 64-bit type.
    zero.lastClockSync = -9223372036854775807 - 1;
    zero.modemNetwork = 4294967295u;
    zero.installId = "x";
    zero.wasRunning = true;
    const std::vector<Case> cases = {
        {R"({"installId":""})", empty_id},
        {R"({"maxDevices":500,"theme":"neon","installId":"kept","alwaysOnTop":true,"futureKey":[{"a":null}]})", odd},
        // The positional form: values left off read as unset.
        {R"([0,null,null,null,null,null,null,"x",false,-9223372036854775808,4294967295,true])", zero},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        write_file(dir / "talven_config.json", c.file);
        Store s = load();
        // Taking messages[0] is fine here although the list should be empty: the macro evaluates
        // what is streamed into it only when the check fails, and then there is at least one
        // message.
        EXPECT_TRUE(s.messages.empty()) << s.messages[0];
        EXPECT_EQ(s.config, c.expected);
        EXPECT_EQ(read_file(dir / "talven_config.json"), config_to_json(c.expected));
    }

    // With no installId in the file, one is generated and must reach the file during this same
    // load.
    write_file(dir / "talven_config.json", "{}");
    Store s = load();
    ASSERT_TRUE(s.config.installId);
    EXPECT_TRUE(std::regex_match(*s.config.installId, UUID_V4));
    EXPECT_EQ(read_file(dir / "talven_config.json"), config_to_json(s.config));
}

// Covers the freedom the reader allows: white space between tokens, escapes inside key names,
// entries as objects or as arrays, unknown keys with nested values, and null for an optional
// value. It also shows that one bad value costs the whole file, not just its entry.
TEST_F(LoadFixture, AcceptedFormsOfTimersAndTimes) {
    write_file(dir / "talven_devices.json",
               " [ \n\t{ \"device\\u004eum\" : 1 } ,"
               R"([2,"TV-2",7,"10:00:00.1","2024-06-01T10:00:00.000Z",null,-3],)"
               R"({"deviceNum":3,"unknown":{"a":[1,2.5e-3,{"b":null}],"c":"\u00e9\ud83c\udfc1"},"deviceID":null}] )"
               "\r\n");
    // The first two entries differ in recordNum but share timer, microseconds and bib, which
    // matters for the key count below. The second writes its status as an object with one key and
    // a null value, an accepted long form of "skipped".
    write_file(dir / "talven_records.json",
               std::string("[") + RECORD_JSON + "," +
                   R"({"deviceNum":1,"recordNum":3,"chnlNum":"1","enteredBib":"12","microseconds":5,"acquired":7,)"
                   R"("recordType":"0","status":{ "skipped" : null },"syncTime":null},)"
                   R"([4,4,"2","\"b\\","-9223372036854775808","8","1","synced",9])"
                   "]");
    // The last entry quotes a number: refused, the whole file goes aside.
    Store refused = load();
    ASSERT_EQ(refused.messages.size(), 1u);
    // The column is that of the last character of the offending value. The first entry fills
    // columns 2 to 126, the second 128 to 281, the third starts at 283, and its quoted number
    // closes at 321.
    EXPECT_EQ(refused.messages[0],
              warning("talven_records.json",
                      R"(invalid type: string "-9223372036854775808", expected i64 at line 1 column 321)"));

    // Moving the kept copy back restores the file and also frees the aside name, which is the same
    // at each load because the clock stands still.
    fs::rename(dir / (std::string("talven_records.json") + ASIDE_SUFFIX), dir / "talven_records.json");
    std::string fixed = read_file(dir / "talven_records.json");
    // The 26 characters replaced are the quoted number with 22, the comma, and the quoted 8 with
    // 3. Both values lose their quotes, since acquired must be a number too.
    fixed.replace(fixed.find(R"("-9223372036854775808","8")"), 26, R"(-9223372036854775808,8)");
    write_file(dir / "talven_records.json", fixed);
    Store s = load();
    EXPECT_TRUE(s.messages.empty()) << s.messages[0];

    ASSERT_EQ(s.devices.size(), 3u);
    // An absent key and an explicit null give the same unset value: this entry names only its
    // number, while the third one has a null deviceID.
    EXPECT_EQ(s.devices[0], (Device{1, {}, {}, {}, {}, {}, {}}));
    EXPECT_EQ(s.devices[1], (Device{2, "TV-2", 7, "10:00:00.1", "2024-06-01T10:00:00.000Z", {}, -3}));
    EXPECT_EQ(s.devices[2], (Device{3, {}, {}, {}, {}, {}, {}}));

    ASSERT_EQ(s.records.size(), 3u);
    EXPECT_EQ(s.records[0].status, RecordStatus::Local);
    EXPECT_EQ(s.records[1].status, RecordStatus::Skipped);
    EXPECT_FALSE(s.records[1].syncTime);
    EXPECT_EQ(s.records[2], (Record{4, 4, "2", "\"b\\", INT64_MIN, 8, "1", RecordStatus::Synced, 9}));
    // Two times with one identity both stay; the identity is kept once.
    EXPECT_EQ(s.record_keys.size(), 2u);
    // A time's identity is timer number, microseconds and bib. The record number is not part of
    // it, which is why entries 2 and 3 of timer 1 share this key.
    EXPECT_TRUE(s.record_keys.contains(RecordKey{1, 5, "12"}));
    // Reading an unusually formatted file does not mark it for saving. Unlike the settings, timers
    // and times are not rewritten merely because they were loaded.
    EXPECT_FALSE(s.devices_dirty || s.records_dirty);
}

// The keys a re-sync adds are read back; a file without them (an earlier
// version's) loads as before and is written back byte for byte; they are
// checked like every other key; the array form keeps its seven values.
TEST_F(LoadFixture, TimerEntriesWithAndWithoutTheEarlierSyncKeys) {
    // The raw string needs its own delimiter j, because the text holds a closing parenthesis
    // followed by a quote, which would end a plain raw string early.
    const std::string without =
        R"j([{"deviceNum":2,"deviceID":null,"lastRecord":7,"lastTime":"10:00:00.1","lastDay":null,)j"
        R"j("syncTime":"3:00:00 AM (adjusted 0:00:00.01)","syncAt":1729900800000}])j";
    write_file(dir / "talven_devices.json", without);
    Store old = load();
    EXPECT_TRUE(old.messages.empty());
    EXPECT_EQ(old.devices, (std::vector<Device>{Device{2, {}, 7, "10:00:00.1", {}, "3:00:00 AM (adjusted 0:00:00.01)",
                                                       1729900800000}}));
    EXPECT_EQ(devices_to_json(old.devices), without);

    // Cuts off the closing "}]" and continues the same object, so the newer keys follow syncAt.
    // That is also the order in which they are written, as the comparison of the output with this
    // text requires.
    const std::string with = without.substr(0, without.size() - 2) +
                             R"(,"highestRecord":9,"earlierSyncAt":1729900800000,"earlierSyncUntil":1729991100000,)"
                             R"("earlierSyncRecord":8}])";
    write_file(dir / "talven_devices.json", with);
    Store s = load();
    EXPECT_TRUE(s.messages.empty());
    ASSERT_EQ(s.devices.size(), 1u);
    EXPECT_EQ(s.devices[0].highestRecord, 9u);
    EXPECT_EQ(s.devices[0].earlierSyncAt, 1729900800000);
    EXPECT_EQ(s.devices[0].earlierSyncUntil, 1729991100000);
    EXPECT_EQ(s.devices[0].earlierSyncRecord, 8u);
    EXPECT_EQ(devices_to_json(s.devices), with);

    // Columns point at the end of the offending token or at the bracket that closes the entry. In
    // the duplicate case the second highestRecord key spans columns 35 to 49; in the array case an
    // eighth value is refused at the closing bracket in column 36.
    const struct {
        std::string text;
        std::string reason;
    } refused[] = {
        {R"([{"deviceNum":2,"earlierSyncRecord":-1}])", "invalid value: integer `-1`, expected u32 at line 1 column 38"},
        {R"([{"deviceNum":2,"earlierSyncAt":"1"}])", R"(invalid type: string "1", expected i64 at line 1 column 35)"},
        {R"([{"deviceNum":2,"highestRecord":1,"highestRecord":2}])", "duplicate field `highestRecord` at line 1 column 49"},
        {R"([[2,null,null,null,null,null,null,9]])", "invalid length 8, expected struct Device with 7 elements at line 1 column 36"},
    };
    for (const auto& c : refused) {
        write_file(dir / "talven_devices.json", c.text);
        Store bad = load();
        // Has to stop the test when it fails, because the next line reads messages[0].
        ASSERT_EQ(bad.messages.size(), 1u) << c.text;
        EXPECT_EQ(bad.messages[0], warning("talven_devices.json", c.reason)) << c.text;
        // The next case needs the same aside name. If it were still taken, the file would stay in
        // place and the warning would have another text.
        fs::remove(dir / (std::string("talven_devices.json") + ASIDE_SUFFIX));
    }
}

// A round trip with values that are hard to store: quotes, backslashes, control characters,
// non-ASCII text, negative times and the limits of the integer types. All of them must come back
// exactly.
TEST_F(LoadFixture, SavedStoreReadsBackTheSame) {
    std::vector<Record> records;
    {
        // The inner scope matters: the files are written when this Store is destroyed, so it must
        // be gone before the second load.
        Store s = load();
        // The times run from -1 down to -50, so all 50 keys differ. The remainders spread the
        // entries over four timers and three statuses.
        for (uint32_t i = 0; i < 50; ++i) {
            Record r{i % 4, i, "c\x01", "bib \"" + std::to_string(i) + "\" \\ \xC3\xA9\x7f", -1 - int64_t(i), 1,
                     "t\n", RecordStatus(i % 3), std::nullopt};
            // Every other entry gets a syncTime. Already for i = 1 the shift gives 1099511627776,
            // which would be damaged if it passed through 32 bits anywhere.
            if (i % 2) r.syncTime = int64_t(i) << 40;
            s.records.push_back(r);
        }
        s.devices.push_back(Device{99, "id\t", 4294967295u, "23:59:59.999", "z", "s", INT64_MAX});
        // The third key repeats the identity of the first time (timer 0, -1 microseconds, same
        // bib), so one key is known both from a stored time and from the purge.
        s.record_keys.purged().add({{7, INT64_MIN, "p\"\\\x01"}, {4294967295u, INT64_MAX, ""}, {0, -1, s.records[0].enteredBib}});
        // The entries above were put straight into the lists, so the flags that ask for a save are
        // set by hand.
        s.records_dirty = s.devices_dirty = s.purged_dirty = true;
        records = s.records;
    }  // the Store's end saves the three files
    Store back = load();
    EXPECT_TRUE(back.messages.empty());
    EXPECT_EQ(back.records, records);
    EXPECT_EQ(back.devices, (std::vector<Device>{Device{99, "id\t", 4294967295u, "23:59:59.999", "z", "s", INT64_MAX}}));
    // The keys come back in ascending order of microseconds, not in the order they were added: the
    // smallest value, then -1, then the largest.
    EXPECT_EQ(back.record_keys.purged().keys(),
              (std::vector<RecordKey>{{7, INT64_MIN, "p\"\\\x01"}, {0, -1, records[0].enteredBib}, {4294967295u, INT64_MAX, ""}}));
    // The times' keys and the purged ones: a purged time is not taken again.
    EXPECT_EQ(back.record_keys.size(), 52u);
    EXPECT_TRUE(back.record_keys.contains({7, INT64_MIN, "p\"\\\x01"}));
    EXPECT_FALSE(back.purged_dirty);
}

// The purge's key horizon rides on the first key, where a reader of the plain
// list of keys (the released program's) skips it; a horizon it cannot use is
// not there, and the keys load all the same.
TEST_F(LoadFixture, KeyHorizonIsSavedOnTheFirstKeyAndReadBack) {
    {
        // The key with the later time is added first on purpose. The horizon must end up on the
        // first key as saved, which is timer 1 at 5 microseconds, not on the first one added.
        Store s = load();
        s.record_keys.purged().add({{2, 9, "b"}, {1, 5, "a"}});
        s.key_horizon.latest_us = 777;
        s.purged_dirty = true;
    }
    const std::string saved = read_file(dir / "talven_purged.json");
    EXPECT_EQ(saved, R"([{"deviceNum":1,"microseconds":5,"enteredBib":"a","keyHorizon":777},)"
                     R"({"deviceNum":2,"microseconds":9,"enteredBib":"b"}])");
    // Reads the saved text with the parser for the plain list, to show that the extra keyHorizon
    // does not disturb it.
    auto plain = parse_record_keys_json(saved);
    ASSERT_TRUE(plain) << plain.error();
    EXPECT_EQ(*plain, (std::vector<RecordKey>{{1, 5, "a"}, {2, 9, "b"}}));

    struct Case {
        const char* file;
        std::optional<int64_t> horizon;
    };
    // The horizon counts only as a whole number on the first entry, at any place in that object,
    // and it may be negative. Null, a quoted number, a fraction or a place on the second entry
    // leave it unset, and the array form has no room for it. None of these refuses the file,
    // unlike a wrong type in one of the timer keys, because losing the purged keys would be worse
    // than losing the horizon.
    const Case cases[] = {
        {R"([{"deviceNum":1,"microseconds":5,"enteredBib":"a","keyHorizon":777}])", 777},
        {R"([{"keyHorizon":-4,"deviceNum":1,"microseconds":5,"enteredBib":"a"}])", -4},
        {R"([{"deviceNum":1,"microseconds":5,"enteredBib":"a"}])", std::nullopt},
        {R"([{"deviceNum":1,"microseconds":5,"enteredBib":"a","keyHorizon":null}])", std::nullopt},
        {R"([{"deviceNum":1,"microseconds":5,"enteredBib":"a","keyHorizon":"777"}])", std::nullopt},
        {R"([{"deviceNum":1,"microseconds":5,"enteredBib":"a","keyHorizon":7.5}])", std::nullopt},
        {R"([[1,5,"a"]])", std::nullopt},
        {R"([{"deviceNum":1,"microseconds":5,"enteredBib":"a"},)"
         R"({"deviceNum":2,"microseconds":9,"enteredBib":"b","keyHorizon":777}])",
         std::nullopt},
    };
    // Each pass overwrites the same file and loads it afresh, so the checks for the key and the
    // missing warning hold for every form, not only for those with a usable horizon.
    for (const Case& c : cases) {
        write_file(dir / "talven_purged.json", c.file);
        Store s = load();
        EXPECT_TRUE(s.messages.empty()) << c.file;
        EXPECT_TRUE(s.record_keys.contains({1, 5, "a"})) << c.file;
        EXPECT_EQ(s.key_horizon.latest_us, c.horizon) << c.file;
    }
}

// A folder written before purged times' keys were kept has no such file.
TEST_F(LoadFixture, FolderWithoutPurgedKeysLoads) {
    // The key set is filled from the stored times as well, so one time gives one key although
    // nothing was purged. Loading must not create the missing file either.
    write_file(dir / "talven_records.json", std::string("[") + RECORD_JSON + "]");
    Store s = load();
    EXPECT_TRUE(s.messages.empty());
    EXPECT_EQ(s.records.size(), 1u);
    EXPECT_TRUE(s.record_keys.purged().empty());
    EXPECT_EQ(s.record_keys.size(), 1u);
    EXPECT_FALSE(fs::exists(dir / "talven_purged.json"));
}

// Each unusable file is moved aside unchanged, with its exact reason, and
// the program starts without that part.
TEST_F(LoadFixture, UnusableFilesAreMovedAsideWithTheirReason) {
    struct Case {
        const char* name;
        std::string content;
        std::string reason;
    };
    const std::string rec = RECORD_JSON;
    // Everything before the status key, comma included: 108 characters. Behind the opening bracket
    // of the list, the status key therefore starts at column 110 and its value at column 119.
    const std::string rec_prefix = rec.substr(0, rec.find(R"("status")"));
    const std::vector<Case> cases = {
        {"talven_records.json", "", "EOF while parsing a value at line 1 column 0"},
        {"talven_devices.json", "  \n ", "EOF while parsing a value at line 2 column 1"},
        {"talven_devices.json", "\xEF\xBB\xBF[]", "expected value at line 1 column 1"},
        {"talven_devices.json", "[] x", "trailing characters at line 1 column 4"},
        {"talven_devices.json", "[][]", "trailing characters at line 1 column 3"},
        {"talven_devices.json", R"([{"deviceNum":1})", "EOF while parsing a list at line 1 column 16"},
        {"talven_devices.json", R"([{"deviceNum":1)", "EOF while parsing an object at line 1 column 15"},
        {"talven_devices.json", R"([{"deviceNum":1,}])", "trailing comma at line 1 column 17"},
        {"talven_devices.json", R"([{"deviceID":"a"}])", "missing field `deviceNum` at line 1 column 17"},
        {"talven_devices.json", "[\n  {\"deviceNum\": 1},\n  {}\n]", "missing field `deviceNum` at line 3 column 4"},
        {"talven_devices.json", R"([{"deviceNum":1,"deviceNum":2}])", "duplicate field `deviceNum` at line 1 column 27"},
        {"talven_devices.json", R"([{"deviceNum":3.0}])",
         "invalid type: floating point `3.0`, expected u32 at line 1 column 17"},
        {"talven_devices.json", R"([{"deviceNum":-1}])", "invalid value: integer `-1`, expected u32 at line 1 column 16"},
        {"talven_devices.json", R"([{"deviceNum":4294967296}])",
         "invalid value: integer `4294967296`, expected u32 at line 1 column 24"},
        {"talven_devices.json", R"([{"deviceNum":01}])", "invalid number at line 1 column 16"},
        {"talven_devices.json", R"([{"deviceNum":"1"}])", R"(invalid type: string "1", expected u32 at line 1 column 17)"},
        {"talven_devices.json", R"([{"deviceNum":null}])", "invalid type: null, expected u32 at line 1 column 18"},
        {"talven_devices.json", R"([{"deviceNum":1,"syncAt":1e3}])",
         "invalid type: floating point `1e3`, expected i64 at line 1 column 28"},
        {"talven_devices.json", R"([{"deviceNum":1,"syncAt":9223372036854775808}])",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 44"},
        {"talven_devices.json", R"([{"deviceNum":1,"x":[1,]}])", "trailing comma at line 1 column 24"},
        {"talven_devices.json", R"([{"deviceNum":1,"deviceID":"a\qb"}])", "invalid escape at line 1 column 31"},
        {"talven_devices.json", "[{\"deviceNum\":1,\"deviceID\":\"a\tb\"}]",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 30"},
        {"talven_devices.json", R"([{"deviceNum":1,"deviceID":"\ud800"}])",
         "lone leading surrogate in hex escape at line 1 column 35"},
        {"talven_devices.json", R"([[1,null,null,null,null,null]])",
         "invalid length 6, expected struct Device with 7 elements at line 1 column 29"},
        {"talven_devices.json", R"([[1,null,null,null,null,null,null,null]])",
         "invalid length 8, expected struct Device with 7 elements at line 1 column 39"},
        {"talven_devices.json", "[1]", "invalid type: integer `1`, expected struct Device at line 1 column 2"},
        {"talven_devices.json", "{}", "invalid type: map, expected a sequence at line 1 column 1"},
        {"talven_records.json", "[" + rec_prefix + R"("status":"Local"}])",
         "unknown variant `Local`, expected one of `local`, `synced`, `skipped` at line 1 column 125"},
        {"talven_records.json", "[" + rec_prefix + R"("status":{"synced":1}}])",
         "invalid type: integer `1`, expected unit at line 1 column 129"},
        {"talven_records.json", "[" + rec_prefix + R"("status":{"synced":null,"local":null}}])",
         "expected `}` at line 1 column 133"},
        {"talven_records.json", "[" + rec_prefix + R"("status":null}])",
         "invalid type: null, expected enum RecordStatus at line 1 column 122"},
        {"talven_records.json", "[" + rec_prefix.substr(0, rec_prefix.size() - 1) + "}]",
         "missing field `status` at line 1 column 109"},
        {"talven_records.json", R"([[1,2,"1","12",5,6,"0"]])",
         "invalid length 7, expected struct Record with 9 elements at line 1 column 23"},
        {"talven_purged.json", R"([{"deviceNum":1,"microseconds":5}])",
         "missing field `enteredBib` at line 1 column 33"},
        {"talven_purged.json", R"([[1,5]])", "invalid length 2, expected struct RecordKey with 3 elements at line 1 column 6"},
        {"talven_config.json", R"({"alwaysOnTop":null})", "invalid type: null, expected a boolean at line 1 column 19"},
        {"talven_config.json", R"("text")", R"(invalid type: string "text", expected struct Config at line 1 column 6)"},
        {"talven_config.json", "{\"clubName\":\"\xFF\"}", "stream did not contain valid UTF-8"},
        {"talven_config.json", "{\"clubName\":\"\xED\xA0\x80\"}", "stream did not contain valid UTF-8"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + ": " + c.content);
        // A folder for each case keeps the aside name free and makes sure that the single warning
        // belongs to the file just written.
        TempDir fresh;
        write_file(fresh / c.name, c.content);
        auto loaded = load_store(fresh.path(), clock);
        ASSERT_TRUE(loaded);
        Store& s = *loaded;
        ASSERT_EQ(s.messages.size(), 1u);
        const fs::path aside = (fresh / c.name).string() + ASIDE_SUFFIX;
        EXPECT_EQ(s.messages[0], std::string(c.name) + " could not be read (" + c.reason + "). It was kept as " +
                                     aside.string() + " and the app started without it.");
        EXPECT_EQ(read_file(aside), c.content);
        EXPECT_TRUE(s.devices.empty());
        EXPECT_TRUE(s.records.empty());
        // After the move only the settings file exists again, because loading writes fresh
        // settings. The other files stay away until there is something to save.
        EXPECT_EQ(fs::exists(fresh / c.name), std::string(c.name) == "talven_config.json");
    }
}

// Extreme input must end in an ordinary warning, neither exhausting the stack nor stopping the
// load. All three files are bad at once, which also shows that one refusal does not keep the
// others from being handled.
TEST_F(LoadFixture, HostileFilesAreRefusedWithoutHarm) {
    // Deep nesting inside an unknown key.
    std::string deep = R"([{"deviceNum":1,"x":)" + std::string(100000, '[') + std::string(100000, ']') + "}]";
    // The text before the nested brackets is 20 characters long, so the reported column 147 is the
    // 127th of 100000 opening brackets. Reading gives up there, even though the value belongs to
    // an unknown key and would be thrown away.
    write_file(dir / "talven_devices.json", deep);
    // Several megabytes of noise.
    std::mt19937 rng(7);
    std::string noise(5 << 20, '\0');
    // Keeps the low byte of each number. The fixed seed makes the 5242880 bytes the same in every
    // run, so the expected reason cannot change from run to run.
    for (auto& ch : noise) ch = static_cast<char>(rng());
    write_file(dir / "talven_records.json", noise);
    // A folder where a file belongs cannot be read.
    fs::create_directories(dir / "talven_config.json" / "inner");

    Store s = load();
    // Warnings come in a fixed order whichever files are bad: timers, then times, then settings.
    ASSERT_EQ(s.messages.size(), 3u);
    EXPECT_EQ(s.messages[0], warning("talven_devices.json", "recursion limit exceeded at line 1 column 147"));
    EXPECT_EQ(s.messages[1], warning("talven_records.json", "stream did not contain valid UTF-8"));
    EXPECT_EQ(s.messages[2], warning("talven_config.json", "Is a directory (os error 21)"));
    EXPECT_EQ(read_file((dir / "talven_devices.json").string() + ASIDE_SUFFIX), deep);
    EXPECT_EQ(read_file((dir / "talven_records.json").string() + ASIDE_SUFFIX), noise);
    // The folder is moved as a whole, so what it held is still inside it under the new name.
    EXPECT_TRUE(fs::is_directory((dir / "talven_config.json").string() + ASIDE_SUFFIX + "/inner"));
    // The settings were written anew, with a new identifier.
    ASSERT_TRUE(s.config.installId);
    EXPECT_EQ(read_file(dir / "talven_config.json"), config_to_json(s.config));
}

TEST_F(LoadFixture, FileThatCannotBeMovedAsideIsNeverWrittenOver) {
    // The moved-aside name is taken, so the file has to stay where it is.
    write_file(dir / "talven_config.json", "{broken");
    // A POSIX rename would silently replace this older copy. The move has to refuse a taken name
    // instead, and the bad file then stays where it is.
    write_file((dir / "talven_config.json").string() + ASIDE_SUFFIX, "an older copy");
    write_file(dir / "talven_records.json", "[oops");
    write_file((dir / "talven_records.json").string() + ASIDE_SUFFIX, "another older copy");

    Store s = load();
    ASSERT_EQ(s.messages.size(), 2u);
    EXPECT_EQ(s.messages[0],
              "talven_records.json could not be read (expected value at line 1 column 2) and could not be moved aside "
              "(File exists (os error 17)). It was left unchanged as " +
                  (dir / "talven_records.json").string() +
                  "; the app started without it and writes nothing over it while it is there.");
    // Searching backwards from position 0 can only match at the very start, so this compares the
    // beginning of the message and leaves the rest open.
    EXPECT_EQ(s.messages[1].rfind("talven_config.json could not be read (key must be a string at line 1 column 2) "
                                  "and could not be moved aside (File exists (os error 17)).",
                                  0),
              0u)
        << s.messages[1];
    ASSERT_TRUE(s.config.installId);  // in force from memory

    Config changed = s.config;
    changed.maxDevices = 4;
    // The change takes effect in memory, but its write is refused. The settings stay waiting to be
    // saved, which is why save_dirty names them below.
    save_config(s, changed);
    s.records.push_back(Record{1, 1, "1", "1", 1, 1, "0", RecordStatus::Local, {}});
    s.records_dirty = true;
    // Both files are tried and each gets its own error, times before settings: the first refusal
    // does not end the save.
    EXPECT_EQ(save_dirty(s), (std::vector<std::string>{"Error writing talven_records.json: it could be neither read "
                                                       "nor moved aside, so nothing is written over it until it is "
                                                       "moved away",
                                                       "Error writing talven_config.json: it could be neither read "
                                                       "nor moved aside, so nothing is written over it until it is "
                                                       "moved away"}));
    // Failed saves are handed back by save_dirty and add nothing to the messages queued at start.
    EXPECT_TRUE(s.messages.size() == 2u);
    // The flag stays set, so the times are still due and can be saved once the blocking file has
    // been moved away.
    EXPECT_TRUE(s.records_dirty);

    EXPECT_EQ(read_file(dir / "talven_config.json"), "{broken");
    EXPECT_EQ(read_file(dir / "talven_records.json"), "[oops");
    EXPECT_EQ(read_file((dir / "talven_config.json").string() + ASIDE_SUFFIX), "an older copy");
    EXPECT_EQ(read_file((dir / "talven_records.json").string() + ASIDE_SUFFIX), "another older copy");
}

// A keys file that can be neither read nor moved aside cannot take the
// purge's keys: their save fails, and the times file keeps the purged times,
// so their copies are no new times after a restart either, while new times
// are saved as always.
TEST_F(LoadFixture, KeysFileThatCannotBeMovedAsideKeepsThePurgedTimes) {
    // A folder cannot be read as a file, and the second folder takes the aside name. A plain POSIX
    // rename could replace an empty folder, so the expected "File exists" again depends on the
    // taken name being refused.
    fs::create_directories(dir / "talven_purged.json" / "inner");
    fs::create_directory((dir / "talven_purged.json").string() + ASIDE_SUFFIX);
    constexpr int64_t MIDNIGHT_US = 1717192800000000;  // 2024-06-01 00:00 in Berlin
    {
        Store s = load();
        ASSERT_EQ(s.messages.size(), 1u);
        EXPECT_EQ(s.messages[0].rfind("talven_purged.json could not be read (Is a directory (os error 21)) and could "
                                      "not be moved aside (File exists (os error 17)).",
                                      0),
                  0u)
            << s.messages[0];
        // Ten synced times within the hour before midnight, at 23:00 plus 1 to 10 microseconds,
        // with bibs 101 to 110. All lie before the purge's limit.
        for (uint32_t r = 1; r <= 10; ++r)
            add_record(s, Record{1, r, "1", std::to_string(100 + r), MIDNIGHT_US - 3'600'000'000 + r, 1, "0",
                                 RecordStatus::Synced, 2});
        s.records_dirty = true;
        ASSERT_TRUE(save_dirty(s).empty());
        // Taken before the purge, to prove below that the file still holds all ten times
        // afterwards.
        const std::string ten_times = read_file(dir / "talven_records.json");

        ASSERT_EQ(purge_synced(s, MIDNIGHT_US, 0), 10u);
        // Only the keys file is reported. Writing the times without the purged ones would drop the
        // last stored trace of them while their keys are saved nowhere.
        EXPECT_EQ(save_dirty(s), (std::vector<std::string>{
                                     "Error writing talven_purged.json: it could be neither read nor moved aside, so "
                                     "nothing is written over it until it is moved away"}));
        EXPECT_TRUE(s.purged_dirty);
        // The times file counts as up to date although it holds ten times that are gone from
        // memory. What is still due is tracked by purged_dirty alone.
        EXPECT_FALSE(s.records_dirty);
        EXPECT_EQ(read_file(dir / "talven_records.json"), ten_times);
        EXPECT_TRUE(fs::is_directory(dir / "talven_purged.json" / "inner"));
        // The reason is also kept per file in the Store, in a shorter wording than the error that
        // save_dirty returns.
        EXPECT_EQ(s.save_failure[static_cast<size_t>(StoredFile::Purged)],
                  "talven_purged.json can be neither read nor moved aside");

        add_record(s, Record{1, 11, "1", "111", MIDNIGHT_US + 1, 1, "0", RecordStatus::Local, {}});
        // The one error is again for the keys. The new time is written all the same, next to the
        // ten purged ones.
        EXPECT_EQ(save_dirty(s).size(), 1u);
        EXPECT_FALSE(s.records_dirty);
    }  // the Store's end fails the same way
    Store back = load();
    // Ten purged times kept in the file plus the new one: after a restart the purged times are
    // back in the list.
    EXPECT_EQ(back.records.size(), 11u);
    // Same timer, microseconds and bib as the third purged time, so it is refused as known,
    // although acquired and status differ.
    EXPECT_FALSE(add_record(back, Record{1, 3, "1", "103", MIDNIGHT_US - 3'600'000'000 + 3, 9, "0",
                                         RecordStatus::Local, std::nullopt}));
}

TEST_F(LoadFixture, SettingsWriteFailureAtStartIsQueuedBehindTheWarnings) {
    write_file(dir / "talven_devices.json", "[x]");
    // Settings are written through a file of this name first, so a folder in its place makes the
    // write fail while the folder around it stays usable.
    fs::create_directory(dir / "talven_config.json.tmp");
    Store s = load();
    ASSERT_EQ(s.messages.size(), 2u);
    EXPECT_EQ(s.messages[0], warning("talven_devices.json", "expected value at line 1 column 2"));
    EXPECT_EQ(s.messages[1], "Couldn't save settings: Is a directory (os error 21)");
    // The load still succeeds, and the new identifier is in force from memory even though it could
    // not be stored.
    EXPECT_TRUE(s.config.installId);
}

// A folder that cannot be made is the case where load_store returns an error instead of a Store
// with warnings.
TEST(LoadStoreFolder, CreatesMissingParentsAndFailsOnlyWhenItCannot) {
    TempDir dir;
    auto nested = load_store(dir / "a/b/c");
    ASSERT_TRUE(nested) << nested.error();
    EXPECT_TRUE(fs::exists(dir / "a/b/c/talven_config.json"));

    // A plain file in the middle of the path cannot hold a folder, so creating "data" below it
    // fails. The file itself must survive the attempt.
    write_file(dir / "plain", "not a folder");
    auto blocked = load_store(dir / "plain/data");
    ASSERT_FALSE(blocked);
    EXPECT_EQ(blocked.error(), "Not a directory (os error 20)");
    EXPECT_EQ(read_file(dir / "plain"), "not a folder");
}

// The settings file carries the device PIN: it and a folder made for it are
// readable by the user alone.
TEST(LoadStoreFolder, NewFolderAndStoredFilesAreTheUsersAlone) {
    TempDir dir;
    auto loaded = load_store(dir / "data");
    ASSERT_TRUE(loaded) << loaded.error();
    // Gives the timers something to save, since their file is not created by loading alone.
    loaded->devices.push_back(Device{3, {}, {}, {}, {}, {}, {}});
    loaded->devices_dirty = true;
    ASSERT_TRUE(save_dirty(*loaded).empty());

    // Masks the mode down to the nine permission bits and the special ones covered by perms::all,
    // leaving out the file type. With the common umask of 022, plain creation would give 755 for
    // the folder and 644 for the files, so the 700 and 600 expected here have to be asked for.
    auto mode = [](const fs::path& p) { return fs::status(p).permissions() & fs::perms::all; };
    EXPECT_EQ(mode(dir / "data"), fs::perms::owner_all);
    EXPECT_EQ(mode(dir / "data/talven_config.json"), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mode(dir / "data/talven_devices.json"), fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace
}  // namespace talven
