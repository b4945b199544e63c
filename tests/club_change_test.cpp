// set_club: finding the club identifier in what the operator typed, and what
// a change of club does to the stored times, the settings and the upload
// status.
#include "shell/commands/club_change.h"

#include <gtest/gtest.h>

#include "shell_fixture.h"

namespace talven::testing {
namespace {

using nlohmann::json;
using Logs = std::vector<std::string>;

// The expected form of a result is lower case with dashes after 8, 12, 16 and 20 digits. The
// comparisons are exact, so a result in another case or without its dashes would fail.
const std::string ID = "0123abcd-4567-89ef-0a1b-2c3d4e5f6a7b";
const std::string OTHER = "fedcba98-7654-3210-fedc-ba9876543210";

// A match is 32 hex digits, with dashes allowed at the four group borders alone, and it comes back
// in lower case with the dashes put in. When an attempt breaks off, the scan goes on behind it: in
// "0123-abcd4567..." the dash ends the first attempt after 4 digits, and the 28 digits left are
// too few. No word border is needed either, so an "a" directly before an identifier becomes its
// first digit and pushes the last one out.
TEST(FindClubId, ScansForTheFirstIdentifier) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"0123ABCD456789EF0A1B2C3D4E5F6A7B", ID},
        {ID, ID},
        {"0123ABCD-4567-89EF-0A1B-2C3D4E5F6A7B", ID},
        {"https://moxen.example.net/clubs/" + ID + "/devices?x=1", ID},
        {"Club " + ID + " then " + OTHER, ID},                       // the first one wins
        {"0123ab--cd456789ef0a1b2c3d4e5f6a7b", std::nullopt},         // dashes only after 8, 12, 16, 20 digits
        {"0123abcd4567--89ef0a1b2c3d4e5f6a7b", ID},
        {"0123abcd--4567-89ef-0a1b-2c3d4e5f6a7b", ID},               // several at such a place
        {"0123abcd4567-89ef-0a1b-2c3d4e5f6a7b", ID},
        {"0123abcd4567-89ef0a1b-2c3d4e5f6a7b99", ID},                 // a dash after 20 digits
        {"0123abcd456789ef0a1b2c3d4e5f6a7bffff", ID},                 // 33 and more: the first 32
        {"0123abcd456789ef0a1b2c3d4e5f6a7", std::nullopt},            // 31 digits
        {"0123-abcd456789ef0a1b2c3d4e5f6a7b", std::nullopt},          // a dash after 4 digits
        {"-0123abcd456789ef0a1b2c3d4e5f6a7b", ID},                    // the next attempt starts after it
        {"g0123abcd456789ef0a1b2c3d4e5f6a7b", ID},
        {"a0123abcd456789ef0a1b2c3d4e5f6a7b", "a0123abc-d456-789e-f0a1-b2c3d4e5f6a7"},
        {"0123abcd 456789ef0a1b2c3d4e5f6a7b", std::nullopt},
        {"\xEF\xBC\x90" "123abcd456789ef0a1b2c3d4e5f6a7b", std::nullopt},  // a full-width 0 is no digit
        {"", std::nullopt},
        {"no id here", std::nullopt},
    };
    for (const auto& [text, id] : cases) EXPECT_EQ(find_club_id(text), id) << text;
}

// Records built with different numbers differ in number, bib and time: number 2 gets bib "102" and
// a time 1 microsecond after number 1. All of them belong to timer 3.
Record record(uint32_t num, RecordStatus status) {
    Record r;
    r.deviceNum = 3;
    r.recordNum = num;
    r.chnlNum = "1";
    r.enteredBib = std::to_string(100 + num);
    r.microseconds = 1'717'243'200'000'000 + num;
    r.acquired = r.microseconds;
    r.recordType = "T";
    r.status = status;
    return r;
}

// The tests put a club into the engine with store_club, send the command through set_club, and
// then read back the settings, statuses, logs, upload state and notification count.
class ClubChangeTest : public ::testing::Test, public ShellFixture {
protected:
    // A stored club with a PIN and one time of each status; an upload
    // status from earlier failures.
    void store_club(std::optional<std::string> uuid, std::optional<std::string> pin,
                    std::vector<RecordStatus> statuses = {RecordStatus::Local, RecordStatus::Synced,
                                                          RecordStatus::Skipped}) {
        {
            // The store and the run state have a mutex each. The blocks release the first before
            // the second is taken, so this helper never holds both.
            std::lock_guard lock(fx.engine->store_mu);
            Store& s = fx.engine->store;
            s.config.clubUUID = std::move(uuid);
            s.config.clubName = "Old Club";
            s.config.devicePin = std::move(pin);
            // Records are appended, not replaced. A test that calls this helper more than once has
            // to clear the records first, or it would see the statuses of both rounds.
            for (size_t i = 0; i < statuses.size(); ++i) s.records.push_back(record(static_cast<uint32_t>(i + 1), statuses[i]));
            // Starts from false, so that a true read later comes from the command under test and
            // not from this setup.
            s.records_dirty = false;
        }
        {
            std::lock_guard lock(fx.engine->run_mu);
            // All four status fields and the next attempt get a value, so a field that the command
            // forgets to clear shows up in expect_upload_status_cleared.
            fx.engine->run.upload_status = UploadStatus{1, "Moxen returned 500", 2, 3};
            fx.engine->run.next_attempt_ms = 999;
        }
        // Drops the lines logged so far. The next new_logs call then returns just what the command
        // wrote, which lets the tests compare the complete list.
        fx.new_logs();
    }
    Answer set_club(json args) { return call("set_club", std::move(args)); }
    // The statuses come in stored order, so a test can tell which record changed and not merely
    // how many did.
    std::vector<RecordStatus> statuses() {
        std::vector<RecordStatus> out;
        for (const Record& r : fx.records()) out.push_back(r.status);
        return out;
    }
    bool records_dirty() {
        std::lock_guard lock(fx.engine->store_mu);
        return fx.engine->store.records_dirty;
    }
    // Cleared means that the four optional fields are empty and the next attempt is 0, where
    // store_club had left 999.
    void expect_upload_status_cleared() {
        RunState run = fx.run();
        EXPECT_EQ(run.upload_status.lastOkAt, std::nullopt);
        EXPECT_EQ(run.upload_status.lastError, std::nullopt);
        EXPECT_EQ(run.upload_status.lastErrorAt, std::nullopt);
        EXPECT_EQ(run.upload_status.retryAt, std::nullopt);
        EXPECT_EQ(run.next_attempt_ms, 0);
    }
    Config config() { return get_config(*fx.engine); }
};

using S = RecordStatus;

// Moving from a club with a PIN to another one needs "resend" or "new", spelled exactly so.
// Anything else, a missing key included, cancels the change. The cancellation is answered as a
// success with null and shows in the log alone.
TEST_F(ClubChangeTest, SwitchingWithStoredTimesNeedsAnExactChoice) {
    store_club(OTHER, "1234");
    // The club is stored once, before the loop. Each round therefore also relies on the round
    // before it having changed nothing.
    for (json times : {json(nullptr), json("Resend"), json("NEW"), json("")}) {
        json args = {{"uuid", ID}, {"name", "New Club"}, {"pin", "9"}};
        // The null entry stands for a request without the "times" key; it is not sent as a JSON
        // null.
        if (!times.is_null()) args["times"] = times;
        EXPECT_EQ(set_club(args), ok_answer("null"));
        EXPECT_EQ(fx.new_logs(), Logs{"INFO Club change cancelled"}) << times;
        EXPECT_EQ(config().clubUUID, OTHER);
        EXPECT_EQ(config().devicePin, "1234");
        EXPECT_EQ(statuses(), (std::vector<S>{S::Local, S::Synced, S::Skipped}));
        EXPECT_EQ(fx.run().next_attempt_ms, 999);
    }
    EXPECT_EQ(fx.notified->load(), 0);
}

// The count of 3 covers every stored time, also the one that was Local already. Synced and Skipped
// both go back to Local, because the new club has received none of them.
TEST_F(ClubChangeTest, ResendMakesEveryTimeLocal) {
    store_club(OTHER, "1234");
    EXPECT_EQ(set_club({{"uuid", ID}, {"name", "New Club"}, {"pin", "9"}, {"times", "resend"}}), ok_answer("null"));
    EXPECT_EQ(fx.new_logs(), (Logs{"WARN Changing club: 3 existing times will be sent to New Club",
                                   "SUCCESS Club set: New Club"}));
    EXPECT_EQ(statuses(), (std::vector<S>{S::Local, S::Local, S::Local}));
    // The changed statuses have to be marked for saving.
    EXPECT_TRUE(records_dirty());
    EXPECT_EQ(config().clubUUID, ID);
    EXPECT_EQ(config().clubName, "New Club");
    EXPECT_EQ(config().devicePin, "9");
    expect_upload_status_cleared();
    EXPECT_EQ(fx.notified->load(), 1);
}

// Only Local times are affected: the two of them become Skipped and give the "2 unsent times" in
// the warning, while Synced and Skipped stay as they are. Without a name in the request, both log
// lines fall back to the identifier.
TEST_F(ClubChangeTest, NewSkipsTheUnsentTimes) {
    store_club(OTHER, "1234", {S::Local, S::Synced, S::Local, S::Skipped});
    EXPECT_EQ(set_club({{"uuid", ID}, {"pin", "9"}, {"times", "new"}}), ok_answer("null"));
    EXPECT_EQ(fx.new_logs(), (Logs{"WARN Changing club: only new times will be sent to " + ID +
                                       " (2 unsent times from the old club won't be sent)",
                                   "SUCCESS Club set: " + ID}));
    EXPECT_EQ(statuses(), (std::vector<S>{S::Skipped, S::Synced, S::Skipped, S::Skipped}));
    EXPECT_EQ(config().clubName, std::nullopt);  // another club: the old name goes
    expect_upload_status_cleared();
}

// With no Local time there is nothing to hold back, so the part in parentheses is left out and not
// written with a 0.
TEST_F(ClubChangeTest, NewWithEverythingSyncedEndsTheLineAtTheLabel) {
    store_club(OTHER, "1234", {S::Synced, S::Synced});
    EXPECT_EQ(set_club({{"uuid", ID}, {"name", "B"}, {"pin", "9"}, {"times", "new"}}), ok_answer("null"));
    EXPECT_EQ(fx.new_logs(), (Logs{"WARN Changing club: only new times will be sent to B", "SUCCESS Club set: B"}));
    EXPECT_EQ(statuses(), (std::vector<S>{S::Synced, S::Synced}));
}

// The question about times is asked only if a club with a non-empty PIN is stored and the new
// identifier differs from it. In every case here one of these conditions fails, so the records
// stay untouched even where "resend" is given.
TEST_F(ClubChangeTest, NoSwitchMeansNoQuestionAboutTimes) {
    struct Case {
        std::string what;
        std::optional<std::string> stored_uuid;
        std::optional<std::string> stored_pin;
        json args;
        // The stored name is "Old Club" at the start of each case. A missing or empty name keeps
        // it for the same club but removes it when the identifier changes.
        std::optional<std::string> name_after;
    };
    const std::vector<Case> cases = {
        {"first club, resend asked", std::nullopt, std::nullopt,
         {{"uuid", ID}, {"pin", "9"}, {"times", "resend"}}, std::nullopt},
        {"stored club without PIN", OTHER, "", {{"uuid", ID}, {"name", "B"}, {"pin", "9"}}, "B"},
        {"stored club with no PIN at all", OTHER, std::nullopt, {{"uuid", ID}, {"pin", "9"}}, std::nullopt},
        {"same club, name null", ID, "1234", {{"uuid", ID}, {"name", nullptr}, {"pin", "1234"}}, "Old Club"},
        {"same club, empty name, new PIN", ID, "1234", {{"uuid", ID}, {"name", ""}, {"pin", "5678"}}, "Old Club"},
        {"same club typed in capitals", ID, "1234", {{"uuid", "0123ABCD456789EF0A1B2C3D4E5F6A7B"}, {"pin", ""}},
         "Old Club"},
    };
    for (const Case& c : cases) {
        {
            // store_club appends, so without this the second case would find six records in place
            // of three.
            std::lock_guard lock(fx.engine->store_mu);
            fx.engine->store.records.clear();
        }
        store_club(c.stored_uuid, c.stored_pin);
        // The counter runs on over all cases, so each case checks its own increase by one.
        const int before = fx.notified->load();
        EXPECT_EQ(set_club(c.args), ok_answer("null")) << c.what;
        // The log shows the name from the request or else the identifier, never the stored name.
        // With the name null for the same club, the settings keep "Old Club" while the line ends
        // in the identifier.
        const std::string label = c.args.contains("name") && c.args["name"].is_string() &&
                                          !c.args["name"].get<std::string>().empty()
                                      ? c.args["name"].get<std::string>()
                                      : ID;
        EXPECT_EQ(fx.new_logs(), Logs{"SUCCESS Club set: " + label}) << c.what;
        EXPECT_EQ(statuses(), (std::vector<S>{S::Local, S::Synced, S::Skipped})) << c.what;
        // Only settings changed here, so the records must not be marked for saving.
        EXPECT_FALSE(records_dirty()) << c.what;
        EXPECT_EQ(config().clubUUID, ID) << c.what;
        EXPECT_EQ(config().clubName, c.name_after) << c.what;
        // The PIN is stored as given, even when empty: the case typed in capitals replaces "1234"
        // with "".
        EXPECT_EQ(config().devicePin, c.args["pin"].get<std::string>()) << c.what;
        expect_upload_status_cleared();
        EXPECT_EQ(fx.notified->load(), before + 1) << c.what;
    }
}

// What the operator types is brought to lower case, but the stored identifier is compared as it
// stands. One stored in capitals therefore counts as another club, and without "times" the change
// is cancelled.
TEST_F(ClubChangeTest, IdentifierDifferingOnlyInCaseIsAnotherClub) {
    store_club("0123ABCD-4567-89EF-0A1B-2C3D4E5F6A7B", "1234");
    EXPECT_EQ(set_club({{"uuid", ID}, {"pin", "1234"}}), ok_answer("null"));
    EXPECT_EQ(fx.new_logs(), Logs{"INFO Club change cancelled"});
}

// The request is complete apart from the identifier, so the error can have no other cause. It is
// returned before any setting, record or upload state is touched, and nothing is logged.
TEST_F(ClubChangeTest, NoIdentifierChangesNothing) {
    store_club(OTHER, "1234");
    EXPECT_EQ(set_club({{"uuid", "my club"}, {"pin", "9"}, {"times", "resend"}}),
              error_answer("That doesn't contain a club ID."));
    EXPECT_TRUE(fx.new_logs().empty());
    EXPECT_EQ(config().clubUUID, OTHER);
    EXPECT_EQ(statuses(), (std::vector<S>{S::Local, S::Synced, S::Skipped}));
    EXPECT_EQ(fx.run().next_attempt_ms, 999);
    EXPECT_EQ(fx.notified->load(), 0);
}

TEST_F(ClubChangeTest, UnchangedSettingsWriteNoFile) {
    store_club(ID, "1234", {});
    EXPECT_EQ(set_club({{"uuid", ID}, {"name", "Old Club"}, {"pin", "1234"}}), ok_answer("null"));  // writes once
    // With the file gone, any write by the second call would create it again, so its absence
    // afterwards shows that unchanged settings are not saved.
    std::filesystem::remove(fx.dir / "talven_config.json");
    EXPECT_EQ(set_club({{"uuid", ID}, {"name", "Old Club"}, {"pin", "1234"}}), ok_answer("null"));
    EXPECT_FALSE(std::filesystem::exists(fx.dir / "talven_config.json"));
    expect_upload_status_cleared();
}

}  // namespace
}  // namespace talven::testing
