// The instant a timer made a time: by the clock of its last sync, in the
// zone without one, and across a re-sync that changed the offset.
#include "engine/time_instant.h"

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "radio/protocol.h"
#include "radio/received_message.h"

namespace talven {
namespace {

// Record r of timer 1 with the time of day `text`, decoded at `received_us`.
TimeRecord time_record(uint32_t r, std::string_view text, int64_t received_us, const Zone& zone) {
    // The record goes through the real frame builder and decoder instead of being filled in by
    // hand, so these tests also depend on the field order of the tab-separated text. Only the
    // second field, the record number, and the last, the time of day, vary. The time of day names
    // neither a date nor an offset; the zone and the moment of receipt go to the decoder beside
    // it.
    const ReceivedMessage m = decode_message(
        build_frame(fmt::format("1\t{}\t1\t1\t1\tT\t101\t{}", r, text)), zone, received_us);
    // A fatal ASSERT_ returns without a value and so does not compile in a function that returns a
    // TimeRecord. EXPECT_TRUE marks the test as failed and runs on, so the lines below must cope
    // with a message of another kind.
    EXPECT_TRUE(std::holds_alternative<TimeRecord>(m));
    // get_if answers null when the message holds another alternative, where std::get would throw.
    // The pointer leads into the local m, so the record has to be copied out before the function
    // returns. After a wrong decode the caller gets a default record, and the failure recorded
    // above tells the cause.
    const auto* t = std::get_if<TimeRecord>(&m);
    return t ? *t : TimeRecord{};
}

// The instant chosen for record 1 with the time of day `text`, received at
// `handled_us`, from a timer whose last sync was confirmed at `sync_at_ms`
// (none: never synced, or switched on since).
int64_t made_at(std::string_view text, int64_t handled_us, const Zone& zone, std::optional<int64_t> sync_at_ms,
                bool known = true) {
    // The earlierSync fields stay as a fresh Device has them, so these timers bring no re-sync
    // into play; tests that need one take resynced_in_helsinki instead.
    Device timer;
    timer.deviceNum = 1;
    // Milliseconds, while handled_us and the result are microseconds. The first row of the table
    // below has both: synced at 1711760400000 ms, handled at 1711845605000000 µs. Swapping the two
    // compiles, as both are int64_t, and puts the value off by a factor of 1000.
    timer.syncAt = sync_at_ms;
    // handled_us is used twice, as the receipt time for the decoder and as the moment given to
    // time_instant, so the two cannot drift apart in a test. With known false the pointer is null
    // and the Device filled in above, its sync included, plays no part. Only the instant is
    // returned; tests that look at before_resync or at the other readings call time_instant
    // themselves.
    return time_instant(time_record(1, text, handled_us, zone), known ? &timer : nullptr, handled_us, zone).at;
}

// Timer 1 in Helsinki, synced at 10-26 13:00 EEST and re-synced at 10-27
// 07:00 EET (05:00 UTC) having had records up to 2.
Device resynced_in_helsinki() {
    // Helsinki went from +3 h to +2 h at 01:00 UTC on 10-27, between the two syncs. A text read on
    // the earlier clock therefore lies one hour before the same text read on the later one: 07:00
    // is 04:00 UTC on the earlier clock and 05:00 UTC on the later.
    Device timer;
    timer.deviceNum = 1;
    timer.syncAt = 1730005200000;
    // 19 hours before syncAt (1730005200000 - 1729936800000 = 68400000 ms), which puts it before
    // the change of offset at 1729990800000. An earlier sync after that change would give both
    // clocks the same offset and leave the tests nothing to tell apart.
    timer.earlierSyncAt = 1729936800000;
    // The same value as syncAt: the earlier clock ran until the re-sync replaced it, with no gap
    // and no overlap. Move both together, and with them the rows below that count seconds from the
    // confirmation.
    timer.earlierSyncUntil = 1730005200000;
    // The dividing number. Record 2 was had before the re-sync, so its number alone places it on
    // the earlier clock; record 3 may come from either clock and has to be judged by its time. The
    // tests below use just these two numbers.
    timer.earlierSyncRecord = 2;
    return timer;
}

// A timer keeps the offset of its last sync. For each change of 2024 in each
// zone: a timer synced a day before it, an hour before it and a minute after
// it; times made 20 minutes before it, inside the skipped or repeated hour
// (a third of the way in), and 1, 2 and 5 hours after it, each handled 5 s
// after it was made. The text is what that timer's clock read; every time
// comes back as the instant it was made.
TEST(TimerTime, ReadWithTheOffsetOfTheLastSync) {
    // Each row rests on one subtraction: the text minus the offset in force at sync_at_ms is the
    // UTC time, whatever the zone's offset is at receipt. In the second row the sync was in EET
    // (+2 h), so 03:20:00.25 is 01:20:00.25 UTC and want is 1711848000250000. Helsinki has no
    // 03:20 on 03-31, where 03:00 jumps to 04:00, so looking the text up in the zone could not
    // find this instant.
    const struct {
        // The zones differ in how and when they change. Lord Howe moves by only half an hour,
        // between +10:30 and +11, so code that assumes a full hour fails there: in its autumn rows
        // 01:40 is 14:40 UTC on a clock synced before the change and 15:10 UTC on one synced
        // after, 1800 s apart in want (1712414400250000 and 1712416200250000).
        const char* zone;
        // Shown on a failure together with the zone, which is how one row of this long table is
        // found again. "Synced just after" has no row for a time made before the change: such a
        // time would come from the clock as it was before its last sync, and these timers know of
        // one sync only.
        const char* name;
        // What the timer showed, not what a wall clock in the zone showed; the comment beside want
        // gives the latter. They differ once the zone has changed and the timer has not been
        // synced since. Helsinki's autumn has 04:20:00.25 from a timer synced before and
        // 03:20:00.25 from one synced just after, both for the same instant 1729992000250000.
        const char* text;
        // Only the side of the change on which the sync lies matters, so a day before and an hour
        // before give the same want for the same text. In Helsinki's spring 1711760400000 and
        // 1711843200000 both lie in EET, whereas 1711846860000, one minute after the change at
        // 1711846800000, lies in EEST.
        int64_t sync_at_ms;
        // The text has no day, so the day has to come from the receipt as seen on the timer's
        // clock. Beirut, which changes at midnight, shows why: in autumn 00:20:00.25 is handled at
        // 1729977605000000, which is 10-26 23:20:05 in the zone but 10-27 00:20:05 on a timer
        // still at +3 h. Joined to the zone's date, 10-26, the text would land a day too early.
        int64_t handled_us;
        // The fraction must survive the conversion: .25 s in the text is the 250000 at the end of
        // want. handled_us is five seconds past the whole second, so it comes 4.75 s after want,
        // as in 1711845605000000 - 1711845600250000 = 4750000.
        int64_t want;
    } cases[] = {
        {"Europe/Helsinki", "spring, synced a day before, made before", "02:40:00.25", 1711760400000 /* 03-30 03:00 EET */,
         1711845605000000, 1711845600250000 /* 03-31 02:40 EET */},
        {"Europe/Helsinki", "spring, synced a day before, made inside the hour", "03:20:00.25", 1711760400000 /* 03-30 03:00 EET */,
         1711848005000000, 1711848000250000 /* 03-31 04:20 EEST */},
        {"Europe/Helsinki", "spring, synced a day before, made 1 h after", "04:00:00.25", 1711760400000 /* 03-30 03:00 EET */,
         1711850405000000, 1711850400250000 /* 03-31 05:00 EEST */},
        {"Europe/Helsinki", "spring, synced a day before, made 2 h after", "05:00:00.25", 1711760400000 /* 03-30 03:00 EET */,
         1711854005000000, 1711854000250000 /* 03-31 06:00 EEST */},
        {"Europe/Helsinki", "spring, synced a day before, made 5 h after", "08:00:00.25", 1711760400000 /* 03-30 03:00 EET */,
         1711864805000000, 1711864800250000 /* 03-31 09:00 EEST */},
        {"Europe/Helsinki", "spring, synced an hour before, made before", "02:40:00.25", 1711843200000 /* 03-31 02:00 EET */,
         1711845605000000, 1711845600250000 /* 03-31 02:40 EET */},
        {"Europe/Helsinki", "spring, synced an hour before, made inside the hour", "03:20:00.25", 1711843200000 /* 03-31 02:00 EET */,
         1711848005000000, 1711848000250000 /* 03-31 04:20 EEST */},
        {"Europe/Helsinki", "spring, synced an hour before, made 1 h after", "04:00:00.25", 1711843200000 /* 03-31 02:00 EET */,
         1711850405000000, 1711850400250000 /* 03-31 05:00 EEST */},
        {"Europe/Helsinki", "spring, synced an hour before, made 2 h after", "05:00:00.25", 1711843200000 /* 03-31 02:00 EET */,
         1711854005000000, 1711854000250000 /* 03-31 06:00 EEST */},
        {"Europe/Helsinki", "spring, synced an hour before, made 5 h after", "08:00:00.25", 1711843200000 /* 03-31 02:00 EET */,
         1711864805000000, 1711864800250000 /* 03-31 09:00 EEST */},
        {"Europe/Helsinki", "spring, synced just after, made inside the hour", "04:20:00.25", 1711846860000 /* 03-31 04:01 EEST */,
         1711848005000000, 1711848000250000 /* 03-31 04:20 EEST */},
        {"Europe/Helsinki", "spring, synced just after, made 1 h after", "05:00:00.25", 1711846860000 /* 03-31 04:01 EEST */,
         1711850405000000, 1711850400250000 /* 03-31 05:00 EEST */},
        {"Europe/Helsinki", "spring, synced just after, made 2 h after", "06:00:00.25", 1711846860000 /* 03-31 04:01 EEST */,
         1711854005000000, 1711854000250000 /* 03-31 06:00 EEST */},
        {"Europe/Helsinki", "spring, synced just after, made 5 h after", "09:00:00.25", 1711846860000 /* 03-31 04:01 EEST */,
         1711864805000000, 1711864800250000 /* 03-31 09:00 EEST */},
        {"Europe/Helsinki", "autumn, synced a day before, made before", "03:40:00.25", 1729904400000 /* 10-26 04:00 EEST */,
         1729989605000000, 1729989600250000 /* 10-27 03:40 EEST */},
        {"Europe/Helsinki", "autumn, synced a day before, made inside the hour", "04:20:00.25", 1729904400000 /* 10-26 04:00 EEST */,
         1729992005000000, 1729992000250000 /* 10-27 03:20 EET */},
        {"Europe/Helsinki", "autumn, synced a day before, made 1 h after", "05:00:00.25", 1729904400000 /* 10-26 04:00 EEST */,
         1729994405000000, 1729994400250000 /* 10-27 04:00 EET */},
        {"Europe/Helsinki", "autumn, synced a day before, made 2 h after", "06:00:00.25", 1729904400000 /* 10-26 04:00 EEST */,
         1729998005000000, 1729998000250000 /* 10-27 05:00 EET */},
        {"Europe/Helsinki", "autumn, synced a day before, made 5 h after", "09:00:00.25", 1729904400000 /* 10-26 04:00 EEST */,
         1730008805000000, 1730008800250000 /* 10-27 08:00 EET */},
        {"Europe/Helsinki", "autumn, synced an hour before, made before", "03:40:00.25", 1729987200000 /* 10-27 03:00 EEST */,
         1729989605000000, 1729989600250000 /* 10-27 03:40 EEST */},
        {"Europe/Helsinki", "autumn, synced an hour before, made inside the hour", "04:20:00.25", 1729987200000 /* 10-27 03:00 EEST */,
         1729992005000000, 1729992000250000 /* 10-27 03:20 EET */},
        {"Europe/Helsinki", "autumn, synced an hour before, made 1 h after", "05:00:00.25", 1729987200000 /* 10-27 03:00 EEST */,
         1729994405000000, 1729994400250000 /* 10-27 04:00 EET */},
        {"Europe/Helsinki", "autumn, synced an hour before, made 2 h after", "06:00:00.25", 1729987200000 /* 10-27 03:00 EEST */,
         1729998005000000, 1729998000250000 /* 10-27 05:00 EET */},
        {"Europe/Helsinki", "autumn, synced an hour before, made 5 h after", "09:00:00.25", 1729987200000 /* 10-27 03:00 EEST */,
         1730008805000000, 1730008800250000 /* 10-27 08:00 EET */},
        {"Europe/Helsinki", "autumn, synced just after, made inside the hour", "03:20:00.25", 1729990860000 /* 10-27 03:01 EET */,
         1729992005000000, 1729992000250000 /* 10-27 03:20 EET */},
        {"Europe/Helsinki", "autumn, synced just after, made 1 h after", "04:00:00.25", 1729990860000 /* 10-27 03:01 EET */,
         1729994405000000, 1729994400250000 /* 10-27 04:00 EET */},
        {"Europe/Helsinki", "autumn, synced just after, made 2 h after", "05:00:00.25", 1729990860000 /* 10-27 03:01 EET */,
         1729998005000000, 1729998000250000 /* 10-27 05:00 EET */},
        {"Europe/Helsinki", "autumn, synced just after, made 5 h after", "08:00:00.25", 1729990860000 /* 10-27 03:01 EET */,
         1730008805000000, 1730008800250000 /* 10-27 08:00 EET */},
        {"America/New_York", "spring, synced a day before, made before", "01:40:00.25", 1709967600000 /* 03-09 02:00 EST */,
         1710052805000000, 1710052800250000 /* 03-10 01:40 EST */},
        {"America/New_York", "spring, synced a day before, made inside the hour", "02:20:00.25", 1709967600000 /* 03-09 02:00 EST */,
         1710055205000000, 1710055200250000 /* 03-10 03:20 EDT */},
        {"America/New_York", "spring, synced a day before, made 1 h after", "03:00:00.25", 1709967600000 /* 03-09 02:00 EST */,
         1710057605000000, 1710057600250000 /* 03-10 04:00 EDT */},
        {"America/New_York", "spring, synced a day before, made 2 h after", "04:00:00.25", 1709967600000 /* 03-09 02:00 EST */,
         1710061205000000, 1710061200250000 /* 03-10 05:00 EDT */},
        {"America/New_York", "spring, synced a day before, made 5 h after", "07:00:00.25", 1709967600000 /* 03-09 02:00 EST */,
         1710072005000000, 1710072000250000 /* 03-10 08:00 EDT */},
        {"America/New_York", "spring, synced an hour before, made before", "01:40:00.25", 1710050400000 /* 03-10 01:00 EST */,
         1710052805000000, 1710052800250000 /* 03-10 01:40 EST */},
        {"America/New_York", "spring, synced an hour before, made inside the hour", "02:20:00.25", 1710050400000 /* 03-10 01:00 EST */,
         1710055205000000, 1710055200250000 /* 03-10 03:20 EDT */},
        {"America/New_York", "spring, synced an hour before, made 1 h after", "03:00:00.25", 1710050400000 /* 03-10 01:00 EST */,
         1710057605000000, 1710057600250000 /* 03-10 04:00 EDT */},
        {"America/New_York", "spring, synced an hour before, made 2 h after", "04:00:00.25", 1710050400000 /* 03-10 01:00 EST */,
         1710061205000000, 1710061200250000 /* 03-10 05:00 EDT */},
        {"America/New_York", "spring, synced an hour before, made 5 h after", "07:00:00.25", 1710050400000 /* 03-10 01:00 EST */,
         1710072005000000, 1710072000250000 /* 03-10 08:00 EDT */},
        {"America/New_York", "spring, synced just after, made inside the hour", "03:20:00.25", 1710054060000 /* 03-10 03:01 EDT */,
         1710055205000000, 1710055200250000 /* 03-10 03:20 EDT */},
        {"America/New_York", "spring, synced just after, made 1 h after", "04:00:00.25", 1710054060000 /* 03-10 03:01 EDT */,
         1710057605000000, 1710057600250000 /* 03-10 04:00 EDT */},
        {"America/New_York", "spring, synced just after, made 2 h after", "05:00:00.25", 1710054060000 /* 03-10 03:01 EDT */,
         1710061205000000, 1710061200250000 /* 03-10 05:00 EDT */},
        {"America/New_York", "spring, synced just after, made 5 h after", "08:00:00.25", 1710054060000 /* 03-10 03:01 EDT */,
         1710072005000000, 1710072000250000 /* 03-10 08:00 EDT */},
        {"America/New_York", "autumn, synced a day before, made before", "01:40:00.25", 1730527200000 /* 11-02 02:00 EDT */,
         1730612405000000, 1730612400250000 /* 11-03 01:40 EDT */},
        {"America/New_York", "autumn, synced a day before, made inside the hour", "02:20:00.25", 1730527200000 /* 11-02 02:00 EDT */,
         1730614805000000, 1730614800250000 /* 11-03 01:20 EST */},
        {"America/New_York", "autumn, synced a day before, made 1 h after", "03:00:00.25", 1730527200000 /* 11-02 02:00 EDT */,
         1730617205000000, 1730617200250000 /* 11-03 02:00 EST */},
        {"America/New_York", "autumn, synced a day before, made 2 h after", "04:00:00.25", 1730527200000 /* 11-02 02:00 EDT */,
         1730620805000000, 1730620800250000 /* 11-03 03:00 EST */},
        {"America/New_York", "autumn, synced a day before, made 5 h after", "07:00:00.25", 1730527200000 /* 11-02 02:00 EDT */,
         1730631605000000, 1730631600250000 /* 11-03 06:00 EST */},
        {"America/New_York", "autumn, synced an hour before, made before", "01:40:00.25", 1730610000000 /* 11-03 01:00 EDT */,
         1730612405000000, 1730612400250000 /* 11-03 01:40 EDT */},
        {"America/New_York", "autumn, synced an hour before, made inside the hour", "02:20:00.25", 1730610000000 /* 11-03 01:00 EDT */,
         1730614805000000, 1730614800250000 /* 11-03 01:20 EST */},
        {"America/New_York", "autumn, synced an hour before, made 1 h after", "03:00:00.25", 1730610000000 /* 11-03 01:00 EDT */,
         1730617205000000, 1730617200250000 /* 11-03 02:00 EST */},
        {"America/New_York", "autumn, synced an hour before, made 2 h after", "04:00:00.25", 1730610000000 /* 11-03 01:00 EDT */,
         1730620805000000, 1730620800250000 /* 11-03 03:00 EST */},
        {"America/New_York", "autumn, synced an hour before, made 5 h after", "07:00:00.25", 1730610000000 /* 11-03 01:00 EDT */,
         1730631605000000, 1730631600250000 /* 11-03 06:00 EST */},
        {"America/New_York", "autumn, synced just after, made inside the hour", "01:20:00.25", 1730613660000 /* 11-03 01:01 EST */,
         1730614805000000, 1730614800250000 /* 11-03 01:20 EST */},
        {"America/New_York", "autumn, synced just after, made 1 h after", "02:00:00.25", 1730613660000 /* 11-03 01:01 EST */,
         1730617205000000, 1730617200250000 /* 11-03 02:00 EST */},
        {"America/New_York", "autumn, synced just after, made 2 h after", "03:00:00.25", 1730613660000 /* 11-03 01:01 EST */,
         1730620805000000, 1730620800250000 /* 11-03 03:00 EST */},
        {"America/New_York", "autumn, synced just after, made 5 h after", "06:00:00.25", 1730613660000 /* 11-03 01:01 EST */,
         1730631605000000, 1730631600250000 /* 11-03 06:00 EST */},
        {"Australia/Lord_Howe", "autumn, synced a day before, made before", "01:40:00.25", 1712329200000 /* 04-06 02:00 +11 */,
         1712414405000000, 1712414400250000 /* 04-07 01:40 +11 */},
        {"Australia/Lord_Howe", "autumn, synced a day before, made inside the hour", "02:10:00.25", 1712329200000 /* 04-06 02:00 +11 */,
         1712416205000000, 1712416200250000 /* 04-07 01:40 +1030 */},
        {"Australia/Lord_Howe", "autumn, synced a day before, made 1 h after", "03:00:00.25", 1712329200000 /* 04-06 02:00 +11 */,
         1712419205000000, 1712419200250000 /* 04-07 02:30 +1030 */},
        {"Australia/Lord_Howe", "autumn, synced a day before, made 2 h after", "04:00:00.25", 1712329200000 /* 04-06 02:00 +11 */,
         1712422805000000, 1712422800250000 /* 04-07 03:30 +1030 */},
        {"Australia/Lord_Howe", "autumn, synced a day before, made 5 h after", "07:00:00.25", 1712329200000 /* 04-06 02:00 +11 */,
         1712433605000000, 1712433600250000 /* 04-07 06:30 +1030 */},
        {"Australia/Lord_Howe", "autumn, synced an hour before, made before", "01:40:00.25", 1712412000000 /* 04-07 01:00 +11 */,
         1712414405000000, 1712414400250000 /* 04-07 01:40 +11 */},
        {"Australia/Lord_Howe", "autumn, synced an hour before, made inside the hour", "02:10:00.25", 1712412000000 /* 04-07 01:00 +11 */,
         1712416205000000, 1712416200250000 /* 04-07 01:40 +1030 */},
        {"Australia/Lord_Howe", "autumn, synced an hour before, made 1 h after", "03:00:00.25", 1712412000000 /* 04-07 01:00 +11 */,
         1712419205000000, 1712419200250000 /* 04-07 02:30 +1030 */},
        {"Australia/Lord_Howe", "autumn, synced an hour before, made 2 h after", "04:00:00.25", 1712412000000 /* 04-07 01:00 +11 */,
         1712422805000000, 1712422800250000 /* 04-07 03:30 +1030 */},
        {"Australia/Lord_Howe", "autumn, synced an hour before, made 5 h after", "07:00:00.25", 1712412000000 /* 04-07 01:00 +11 */,
         1712433605000000, 1712433600250000 /* 04-07 06:30 +1030 */},
        {"Australia/Lord_Howe", "autumn, synced just after, made inside the hour", "01:40:00.25", 1712415660000 /* 04-07 01:31 +1030 */,
         1712416205000000, 1712416200250000 /* 04-07 01:40 +1030 */},
        {"Australia/Lord_Howe", "autumn, synced just after, made 1 h after", "02:30:00.25", 1712415660000 /* 04-07 01:31 +1030 */,
         1712419205000000, 1712419200250000 /* 04-07 02:30 +1030 */},
        {"Australia/Lord_Howe", "autumn, synced just after, made 2 h after", "03:30:00.25", 1712415660000 /* 04-07 01:31 +1030 */,
         1712422805000000, 1712422800250000 /* 04-07 03:30 +1030 */},
        {"Australia/Lord_Howe", "autumn, synced just after, made 5 h after", "06:30:00.25", 1712415660000 /* 04-07 01:31 +1030 */,
         1712433605000000, 1712433600250000 /* 04-07 06:30 +1030 */},
        {"Australia/Lord_Howe", "spring, synced a day before, made before", "01:40:00.25", 1728055800000 /* 10-05 02:00 +1030 */,
         1728141005000000, 1728141000250000 /* 10-06 01:40 +1030 */},
        {"Australia/Lord_Howe", "spring, synced a day before, made inside the hour", "02:10:00.25", 1728055800000 /* 10-05 02:00 +1030 */,
         1728142805000000, 1728142800250000 /* 10-06 02:40 +11 */},
        {"Australia/Lord_Howe", "spring, synced a day before, made 1 h after", "03:00:00.25", 1728055800000 /* 10-05 02:00 +1030 */,
         1728145805000000, 1728145800250000 /* 10-06 03:30 +11 */},
        {"Australia/Lord_Howe", "spring, synced a day before, made 2 h after", "04:00:00.25", 1728055800000 /* 10-05 02:00 +1030 */,
         1728149405000000, 1728149400250000 /* 10-06 04:30 +11 */},
        {"Australia/Lord_Howe", "spring, synced a day before, made 5 h after", "07:00:00.25", 1728055800000 /* 10-05 02:00 +1030 */,
         1728160205000000, 1728160200250000 /* 10-06 07:30 +11 */},
        {"Australia/Lord_Howe", "spring, synced an hour before, made before", "01:40:00.25", 1728138600000 /* 10-06 01:00 +1030 */,
         1728141005000000, 1728141000250000 /* 10-06 01:40 +1030 */},
        {"Australia/Lord_Howe", "spring, synced an hour before, made inside the hour", "02:10:00.25", 1728138600000 /* 10-06 01:00 +1030 */,
         1728142805000000, 1728142800250000 /* 10-06 02:40 +11 */},
        {"Australia/Lord_Howe", "spring, synced an hour before, made 1 h after", "03:00:00.25", 1728138600000 /* 10-06 01:00 +1030 */,
         1728145805000000, 1728145800250000 /* 10-06 03:30 +11 */},
        {"Australia/Lord_Howe", "spring, synced an hour before, made 2 h after", "04:00:00.25", 1728138600000 /* 10-06 01:00 +1030 */,
         1728149405000000, 1728149400250000 /* 10-06 04:30 +11 */},
        {"Australia/Lord_Howe", "spring, synced an hour before, made 5 h after", "07:00:00.25", 1728138600000 /* 10-06 01:00 +1030 */,
         1728160205000000, 1728160200250000 /* 10-06 07:30 +11 */},
        {"Australia/Lord_Howe", "spring, synced just after, made inside the hour", "02:40:00.25", 1728142260000 /* 10-06 02:31 +11 */,
         1728142805000000, 1728142800250000 /* 10-06 02:40 +11 */},
        {"Australia/Lord_Howe", "spring, synced just after, made 1 h after", "03:30:00.25", 1728142260000 /* 10-06 02:31 +11 */,
         1728145805000000, 1728145800250000 /* 10-06 03:30 +11 */},
        {"Australia/Lord_Howe", "spring, synced just after, made 2 h after", "04:30:00.25", 1728142260000 /* 10-06 02:31 +11 */,
         1728149405000000, 1728149400250000 /* 10-06 04:30 +11 */},
        {"Australia/Lord_Howe", "spring, synced just after, made 5 h after", "07:30:00.25", 1728142260000 /* 10-06 02:31 +11 */,
         1728160205000000, 1728160200250000 /* 10-06 07:30 +11 */},
        {"Australia/Sydney", "autumn, synced a day before, made before", "02:40:00.25", 1712332800000 /* 04-06 03:00 AEDT */,
         1712418005000000, 1712418000250000 /* 04-07 02:40 AEDT */},
        {"Australia/Sydney", "autumn, synced a day before, made inside the hour", "03:20:00.25", 1712332800000 /* 04-06 03:00 AEDT */,
         1712420405000000, 1712420400250000 /* 04-07 02:20 AEST */},
        {"Australia/Sydney", "autumn, synced a day before, made 1 h after", "04:00:00.25", 1712332800000 /* 04-06 03:00 AEDT */,
         1712422805000000, 1712422800250000 /* 04-07 03:00 AEST */},
        {"Australia/Sydney", "autumn, synced a day before, made 2 h after", "05:00:00.25", 1712332800000 /* 04-06 03:00 AEDT */,
         1712426405000000, 1712426400250000 /* 04-07 04:00 AEST */},
        {"Australia/Sydney", "autumn, synced a day before, made 5 h after", "08:00:00.25", 1712332800000 /* 04-06 03:00 AEDT */,
         1712437205000000, 1712437200250000 /* 04-07 07:00 AEST */},
        {"Australia/Sydney", "autumn, synced an hour before, made before", "02:40:00.25", 1712415600000 /* 04-07 02:00 AEDT */,
         1712418005000000, 1712418000250000 /* 04-07 02:40 AEDT */},
        {"Australia/Sydney", "autumn, synced an hour before, made inside the hour", "03:20:00.25", 1712415600000 /* 04-07 02:00 AEDT */,
         1712420405000000, 1712420400250000 /* 04-07 02:20 AEST */},
        {"Australia/Sydney", "autumn, synced an hour before, made 1 h after", "04:00:00.25", 1712415600000 /* 04-07 02:00 AEDT */,
         1712422805000000, 1712422800250000 /* 04-07 03:00 AEST */},
        {"Australia/Sydney", "autumn, synced an hour before, made 2 h after", "05:00:00.25", 1712415600000 /* 04-07 02:00 AEDT */,
         1712426405000000, 1712426400250000 /* 04-07 04:00 AEST */},
        {"Australia/Sydney", "autumn, synced an hour before, made 5 h after", "08:00:00.25", 1712415600000 /* 04-07 02:00 AEDT */,
         1712437205000000, 1712437200250000 /* 04-07 07:00 AEST */},
        {"Australia/Sydney", "autumn, synced just after, made inside the hour", "02:20:00.25", 1712419260000 /* 04-07 02:01 AEST */,
         1712420405000000, 1712420400250000 /* 04-07 02:20 AEST */},
        {"Australia/Sydney", "autumn, synced just after, made 1 h after", "03:00:00.25", 1712419260000 /* 04-07 02:01 AEST */,
         1712422805000000, 1712422800250000 /* 04-07 03:00 AEST */},
        {"Australia/Sydney", "autumn, synced just after, made 2 h after", "04:00:00.25", 1712419260000 /* 04-07 02:01 AEST */,
         1712426405000000, 1712426400250000 /* 04-07 04:00 AEST */},
        {"Australia/Sydney", "autumn, synced just after, made 5 h after", "07:00:00.25", 1712419260000 /* 04-07 02:01 AEST */,
         1712437205000000, 1712437200250000 /* 04-07 07:00 AEST */},
        {"Australia/Sydney", "spring, synced a day before, made before", "01:40:00.25", 1728057600000 /* 10-05 02:00 AEST */,
         1728142805000000, 1728142800250000 /* 10-06 01:40 AEST */},
        {"Australia/Sydney", "spring, synced a day before, made inside the hour", "02:20:00.25", 1728057600000 /* 10-05 02:00 AEST */,
         1728145205000000, 1728145200250000 /* 10-06 03:20 AEDT */},
        {"Australia/Sydney", "spring, synced a day before, made 1 h after", "03:00:00.25", 1728057600000 /* 10-05 02:00 AEST */,
         1728147605000000, 1728147600250000 /* 10-06 04:00 AEDT */},
        {"Australia/Sydney", "spring, synced a day before, made 2 h after", "04:00:00.25", 1728057600000 /* 10-05 02:00 AEST */,
         1728151205000000, 1728151200250000 /* 10-06 05:00 AEDT */},
        {"Australia/Sydney", "spring, synced a day before, made 5 h after", "07:00:00.25", 1728057600000 /* 10-05 02:00 AEST */,
         1728162005000000, 1728162000250000 /* 10-06 08:00 AEDT */},
        {"Australia/Sydney", "spring, synced an hour before, made before", "01:40:00.25", 1728140400000 /* 10-06 01:00 AEST */,
         1728142805000000, 1728142800250000 /* 10-06 01:40 AEST */},
        {"Australia/Sydney", "spring, synced an hour before, made inside the hour", "02:20:00.25", 1728140400000 /* 10-06 01:00 AEST */,
         1728145205000000, 1728145200250000 /* 10-06 03:20 AEDT */},
        {"Australia/Sydney", "spring, synced an hour before, made 1 h after", "03:00:00.25", 1728140400000 /* 10-06 01:00 AEST */,
         1728147605000000, 1728147600250000 /* 10-06 04:00 AEDT */},
        {"Australia/Sydney", "spring, synced an hour before, made 2 h after", "04:00:00.25", 1728140400000 /* 10-06 01:00 AEST */,
         1728151205000000, 1728151200250000 /* 10-06 05:00 AEDT */},
        {"Australia/Sydney", "spring, synced an hour before, made 5 h after", "07:00:00.25", 1728140400000 /* 10-06 01:00 AEST */,
         1728162005000000, 1728162000250000 /* 10-06 08:00 AEDT */},
        {"Australia/Sydney", "spring, synced just after, made inside the hour", "03:20:00.25", 1728144060000 /* 10-06 03:01 AEDT */,
         1728145205000000, 1728145200250000 /* 10-06 03:20 AEDT */},
        {"Australia/Sydney", "spring, synced just after, made 1 h after", "04:00:00.25", 1728144060000 /* 10-06 03:01 AEDT */,
         1728147605000000, 1728147600250000 /* 10-06 04:00 AEDT */},
        {"Australia/Sydney", "spring, synced just after, made 2 h after", "05:00:00.25", 1728144060000 /* 10-06 03:01 AEDT */,
         1728151205000000, 1728151200250000 /* 10-06 05:00 AEDT */},
        {"Australia/Sydney", "spring, synced just after, made 5 h after", "08:00:00.25", 1728144060000 /* 10-06 03:01 AEDT */,
         1728162005000000, 1728162000250000 /* 10-06 08:00 AEDT */},
        {"Asia/Beirut", "spring, synced a day before, made before", "23:40:00.25", 1711749600000 /* 03-30 00:00 EET */,
         1711834805000000, 1711834800250000 /* 03-30 23:40 EET */},
        {"Asia/Beirut", "spring, synced a day before, made inside the hour", "00:20:00.25", 1711749600000 /* 03-30 00:00 EET */,
         1711837205000000, 1711837200250000 /* 03-31 01:20 EEST */},
        {"Asia/Beirut", "spring, synced a day before, made 1 h after", "01:00:00.25", 1711749600000 /* 03-30 00:00 EET */,
         1711839605000000, 1711839600250000 /* 03-31 02:00 EEST */},
        {"Asia/Beirut", "spring, synced a day before, made 2 h after", "02:00:00.25", 1711749600000 /* 03-30 00:00 EET */,
         1711843205000000, 1711843200250000 /* 03-31 03:00 EEST */},
        {"Asia/Beirut", "spring, synced a day before, made 5 h after", "05:00:00.25", 1711749600000 /* 03-30 00:00 EET */,
         1711854005000000, 1711854000250000 /* 03-31 06:00 EEST */},
        {"Asia/Beirut", "spring, synced an hour before, made before", "23:40:00.25", 1711832400000 /* 03-30 23:00 EET */,
         1711834805000000, 1711834800250000 /* 03-30 23:40 EET */},
        {"Asia/Beirut", "spring, synced an hour before, made inside the hour", "00:20:00.25", 1711832400000 /* 03-30 23:00 EET */,
         1711837205000000, 1711837200250000 /* 03-31 01:20 EEST */},
        {"Asia/Beirut", "spring, synced an hour before, made 1 h after", "01:00:00.25", 1711832400000 /* 03-30 23:00 EET */,
         1711839605000000, 1711839600250000 /* 03-31 02:00 EEST */},
        {"Asia/Beirut", "spring, synced an hour before, made 2 h after", "02:00:00.25", 1711832400000 /* 03-30 23:00 EET */,
         1711843205000000, 1711843200250000 /* 03-31 03:00 EEST */},
        {"Asia/Beirut", "spring, synced an hour before, made 5 h after", "05:00:00.25", 1711832400000 /* 03-30 23:00 EET */,
         1711854005000000, 1711854000250000 /* 03-31 06:00 EEST */},
        {"Asia/Beirut", "spring, synced just after, made inside the hour", "01:20:00.25", 1711836060000 /* 03-31 01:01 EEST */,
         1711837205000000, 1711837200250000 /* 03-31 01:20 EEST */},
        {"Asia/Beirut", "spring, synced just after, made 1 h after", "02:00:00.25", 1711836060000 /* 03-31 01:01 EEST */,
         1711839605000000, 1711839600250000 /* 03-31 02:00 EEST */},
        {"Asia/Beirut", "spring, synced just after, made 2 h after", "03:00:00.25", 1711836060000 /* 03-31 01:01 EEST */,
         1711843205000000, 1711843200250000 /* 03-31 03:00 EEST */},
        {"Asia/Beirut", "spring, synced just after, made 5 h after", "06:00:00.25", 1711836060000 /* 03-31 01:01 EEST */,
         1711854005000000, 1711854000250000 /* 03-31 06:00 EEST */},
        {"Asia/Beirut", "autumn, synced a day before, made before", "23:40:00.25", 1729890000000 /* 10-26 00:00 EEST */,
         1729975205000000, 1729975200250000 /* 10-26 23:40 EEST */},
        {"Asia/Beirut", "autumn, synced a day before, made inside the hour", "00:20:00.25", 1729890000000 /* 10-26 00:00 EEST */,
         1729977605000000, 1729977600250000 /* 10-26 23:20 EET */},
        {"Asia/Beirut", "autumn, synced a day before, made 1 h after", "01:00:00.25", 1729890000000 /* 10-26 00:00 EEST */,
         1729980005000000, 1729980000250000 /* 10-27 00:00 EET */},
        {"Asia/Beirut", "autumn, synced a day before, made 2 h after", "02:00:00.25", 1729890000000 /* 10-26 00:00 EEST */,
         1729983605000000, 1729983600250000 /* 10-27 01:00 EET */},
        {"Asia/Beirut", "autumn, synced a day before, made 5 h after", "05:00:00.25", 1729890000000 /* 10-26 00:00 EEST */,
         1729994405000000, 1729994400250000 /* 10-27 04:00 EET */},
        {"Asia/Beirut", "autumn, synced an hour before, made before", "23:40:00.25", 1729972800000 /* 10-26 23:00 EEST */,
         1729975205000000, 1729975200250000 /* 10-26 23:40 EEST */},
        {"Asia/Beirut", "autumn, synced an hour before, made inside the hour", "00:20:00.25", 1729972800000 /* 10-26 23:00 EEST */,
         1729977605000000, 1729977600250000 /* 10-26 23:20 EET */},
        {"Asia/Beirut", "autumn, synced an hour before, made 1 h after", "01:00:00.25", 1729972800000 /* 10-26 23:00 EEST */,
         1729980005000000, 1729980000250000 /* 10-27 00:00 EET */},
        {"Asia/Beirut", "autumn, synced an hour before, made 2 h after", "02:00:00.25", 1729972800000 /* 10-26 23:00 EEST */,
         1729983605000000, 1729983600250000 /* 10-27 01:00 EET */},
        {"Asia/Beirut", "autumn, synced an hour before, made 5 h after", "05:00:00.25", 1729972800000 /* 10-26 23:00 EEST */,
         1729994405000000, 1729994400250000 /* 10-27 04:00 EET */},
        {"Asia/Beirut", "autumn, synced just after, made inside the hour", "23:20:00.25", 1729976460000 /* 10-26 23:01 EET */,
         1729977605000000, 1729977600250000 /* 10-26 23:20 EET */},
        {"Asia/Beirut", "autumn, synced just after, made 1 h after", "00:00:00.25", 1729976460000 /* 10-26 23:01 EET */,
         1729980005000000, 1729980000250000 /* 10-27 00:00 EET */},
        {"Asia/Beirut", "autumn, synced just after, made 2 h after", "01:00:00.25", 1729976460000 /* 10-26 23:01 EET */,
         1729983605000000, 1729983600250000 /* 10-27 01:00 EET */},
        {"Asia/Beirut", "autumn, synced just after, made 5 h after", "04:00:00.25", 1729976460000 /* 10-26 23:01 EET */,
         1729994405000000, 1729994400250000 /* 10-27 04:00 EET */},

    };
    for (const auto& c : cases) {
        // The zone and the space are both C strings, which + cannot join, so the first is made a
        // std::string. The trace lasts until the end of the iteration and thus also labels a
        // failed decode reported from inside time_record.
        SCOPED_TRACE(std::string(c.zone) + " " + c.name);
        auto zone = Zone::named(c.zone);
        // Ends the whole test, not just this row, when a zone cannot be had; the rows after it are
        // then not run. The next line takes the value out of the result and needs it to be there.
        ASSERT_TRUE(zone.ok());
        // A wrong row does not stop the others, and the pattern of failures is a clue: one zone
        // only, only the times inside the hour, or only the timers synced just after. The sync
        // time becomes a filled optional here and known keeps its default of true, so no row of
        // this table falls back to the zone's own reading.
        EXPECT_EQ(made_at(c.text, c.handled_us, *zone.value(), c.sync_at_ms), c.want);
    }
}

// Without a known sync a time is read as the zone reads it now: in the
// repeated hour the earlier instant, after the change in the new offset.
TEST(TimerTime, WithoutAKnownSyncReadAsToday) {
    // 03:20 came twice that day, at 00:20 UTC (EEST) and at 01:20 UTC (EET), and the text cannot
    // tell which is meant. The first is expected, 1729988400250000, although the second lies only
    // 4.75 s before the receipt. In the table above the same text and receipt with a sync at
    // 1729990860000 give the second, 1729992000250000; the known sync makes the whole difference.
    auto helsinki = Zone::named("Europe/Helsinki");
    ASSERT_TRUE(helsinki.ok());
    // 2024-10-27: 04:00 EEST became 03:00 EET at 01:00 UTC.
    EXPECT_EQ(made_at("03:20:00.25", 1729992005000000 /* 03:20:05 EET */, *helsinki.value(), std::nullopt),
              1729988400250000 /* 03:20 EEST */);
    // 05:00 comes once that day, so the zone alone settles it: at +2 h it is 03:00 UTC, 1729998000
    // s. The last expectation of this test repeats text and receipt with a sync of INT64_MAX ms,
    // which times 1000 does not fit in an int64_t of microseconds; its answer has to equal this
    // one, where there is no sync at all.
    EXPECT_EQ(made_at("05:00:00.25", 1729998005000000 /* 05:00:05 EET */, *helsinki.value(), std::nullopt),
              1729998000250000 /* 05:00 EET */);
    // Nor for a timer not known yet.
    EXPECT_EQ(made_at("03:20:00.25", 1729992005000000, *helsinki.value(), std::nullopt, false), 1729988400250000);
    // A sync so far off that it cannot be represented reads as today too.
    EXPECT_EQ(made_at("05:00:00.25", 1729998005000000, *helsinki.value(), INT64_MAX), 1729998000250000);
}

// Across a re-sync that changed the offset (resynced_in_helsinki): where a
// time's record number does not place it, it is read on the new clock when
// it can have been made there: no earlier than a minute before the
// re-sync's confirmation, and no later than five minutes after it was
// received; else on the old clock. Instants are Unix µs.
TEST(TimeInstant, AcrossAResyncByNumberClockSettingAndReceipt) {
    const auto helsinki = Zone::named("Europe/Helsinki").value();
    // One timer serves all the rows. As it is const, time_instant gets a pointer to a const
    // Device, and no row builds on what an earlier one left behind.
    const Device timer = resynced_in_helsinki();
    // Rows stand on both sides of each limit. Lower limit, a minute before 05:00 UTC: 06:59:01 is
    // 04:59:01 UTC on the new clock, 59 s early, and stays there; 06:58:59 is 61 s early and falls
    // to the old clock, 3600 s lower. Upper limit, five minutes past a receipt at 05:05 UTC: 07:09
    // is 4 minutes ahead and stays; 07:11 is 6 minutes ahead and falls to 04:11 UTC. No row lies
    // exactly on a limit.
    const struct {
        const char* name;
        uint32_t record;
        const char* text;
        // Sets the upper limit for the new clock. In the row fetched 5 minutes after the re-sync,
        // 07:50:00.25 would be 05:50 UTC on the new clock, 45 minutes after the receipt at 05:05
        // UTC. No time can be received that long before it is made, so the old clock's 04:50 UTC
        // stands.
        int64_t received_us;
        // The last row fixes the preference. On the new clock its time lies 0.25 s after the
        // confirmation and ten minutes before the receipt, within both limits; the old clock's
        // 04:00 UTC would be possible as well. The old clock is the fallback when the new one
        // fails a limit, not an equal candidate.
        int64_t want;
        // Not the same as "read on the old clock". The first row is read there too, 06:50 EEST,
        // yet expects false, because record 2 is placed by its number. True is expected where a
        // record past that number was moved to the old clock by a limit. The first row's instant
        // would come out the same by the lower limit, so this flag is what shows that the number
        // decided.
        bool before_resync;
    } cases[] = {
        {"had before the re-sync", 2, "06:50:00.25", 1730006400000000, 1730001000250000 /* 03:50 UTC */, false},
        {"reads 59 s before the confirmation", 3, "06:59:01.00", 1730005202000000, 1730005141000000, false},
        {"reads 61 s before the confirmation", 3, "06:58:59.00", 1730005202000000,
         1730001539000000 /* 03:58:59 UTC, 06:58:59 EEST */, true},
        {"made on the old clock 10 min before, fetched 5 min after", 3, "07:50:00.25", 1730005500000000,
         1730004600250000 /* 04:50 UTC */, true},
        {"reads 4 min after it was received", 3, "07:09:00.00", 1730005500000000, 1730005740000000, false},
        {"reads 6 min after it was received", 3, "07:11:00.00", 1730005500000000,
         1730002260000000 /* 04:11 UTC, 07:11 EEST */, true},
        // Possible on both clocks: made at 07:00 EEST and fetched 70 minutes
        // later, or made at 07:00 EET and fetched 10 minutes later.
        {"either clock: the new one", 3, "07:00:00.25", 1730005800000000, 1730005200250000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // made_at does not serve here: it builds a Device without the earlier sync and fixes the
        // record number at 1. The whole result is kept, so that the instant and the flag are
        // checked from one call.
        const TimeInstant made =
            time_instant(time_record(c.record, c.text, c.received_us, *helsinki), &timer, c.received_us, *helsinki);
        EXPECT_EQ(made.at, c.want);
        EXPECT_EQ(made.before_resync, c.before_resync);
    }
}

// The readings not chosen stay among the others, so that a copy stored under
// one of them is found: the old clock's reading of a time read on the new.
TEST(TimeInstant, OthersHoldTheClockNotChosen) {
    const auto helsinki = Zone::named("Europe/Helsinki").value();
    const Device timer = resynced_in_helsinki();
    // 05:10 UTC. 07:00 lies before it on either clock, at 04:00 UTC or at 05:00 UTC, so there are
    // two possible readings and one is left over to be looked for among the others.
    const int64_t received = 1730005800000000;
    // Record 3 is past the last number of the earlier clock. With record 2 the number would
    // decide, and this test would no longer be about a choice between two clocks.
    const TimeInstant made = time_instant(time_record(3, "07:00:00.25", received, *helsinki), &timer, received, *helsinki);
    // The checks below make sense only when the new clock was chosen. Had the old one been, the
    // instant expected among the others would be the chosen one, so the test stops here instead of
    // reporting failures that follow from the first.
    ASSERT_EQ(made.at, 1730005200250000);
    // count tells how many entries of at are filled, counted from its beginning. Copying just
    // those keeps the matchers from looking at slots past the count, where a value could make
    // Contains succeed or the negated check fail for no reason.
    const auto others = std::vector<int64_t>(made.others.at.begin(), made.others.at.begin() + made.others.count);
    // 3600 s below the chosen instant (1730005200250000 - 3600000000), the one hour between the
    // two offsets. Contains asks only that this reading is there; further readings and their order
    // are left open, so adding one to the list does not break the test.
    EXPECT_THAT(others, ::testing::Contains(1730001600250000));  // 07:00 EEST
    // The chosen instant is held in at of the result itself and must not come back as an
    // alternative to itself. An empty list would pass this check as well, so it means something
    // only together with the one above.
    EXPECT_THAT(others, ::testing::Not(::testing::Contains(1730005200250000)));
}

}  // namespace
}  // namespace talven
