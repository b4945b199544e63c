#include "radio/protocol.h"
#include "base/utf8.h"
#include "radio/received_message.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace talven {
namespace {

class CapturingWriter : public FrameWriter {
public:
    IoResult<void> write_bytes(const uint8_t* data, size_t len) override {
        writes.emplace_back(reinterpret_cast<const char*>(data), len);
        if (fail_with_text) return io_fail(IoErrorKind::Other, *fail_with_text);
        return {};
    }
    std::vector<std::string> writes;
    std::optional<std::string> fail_with_text;
};

TEST(Crc16Arc, CheckValueAndEmptyInput) {
    EXPECT_EQ(crc16_arc("123456789"), 0xBB3D);
    EXPECT_EQ(crc16_arc(""), 0);
    EXPECT_EQ(crc_hex(""), "0000");
    EXPECT_EQ(crc_hex("TK 1 1"), "c12b");
    EXPECT_EQ(crc_hex("TK 12 345"), "7fba");
}

TEST(SendFrame, WritesWholeFrameInOneCall) {
    CapturingWriter w;
    ASSERT_TRUE(send_frame(w, "TK 1 1").ok());
    ASSERT_TRUE(send_frame(w, poll_payload(12, 345)).ok());
    ASSERT_EQ(w.writes.size(), 2u);
    EXPECT_EQ(w.writes[0], "{TK 1 1}c12b\r\n");
    EXPECT_EQ(w.writes[0].size(), 14u);
    EXPECT_EQ(w.writes[1], "{TK 12 345}7fba\r\n");
}

TEST(SendFrame, ReturnsTheWriteErrorUnchanged) {
    CapturingWriter w;
    w.fail_with_text = "the port is closed";
    auto r = send_frame(w, "TK 1 1");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text, "the port is closed");
    EXPECT_EQ(w.writes.size(), 1u);
}

TEST(Payloads, PollAndSyncTexts) {
    EXPECT_EQ(poll_payload(1, 1), "TK 1 1");
    EXPECT_EQ(poll_payload(4294967295u, 18446744073709551615ull), "TK 4294967295 18446744073709551615");
    LocalDateTime t;
    t.hour = 9, t.minute = 5, t.second = 3, t.micros = 70000;
    EXPECT_EQ(sync_time_text(t), "09:05:03.07");
    t.hour = 23, t.minute = 59, t.second = 59, t.micros = 999999;
    EXPECT_EQ(sync_time_text(t), "23:59:59.99");
    EXPECT_EQ(sync_payload("09:05:03.07"), "SY 09:05:03.07");
}

struct FrameCase {
    const char* name;
    std::string line;
    std::vector<std::string> fields;  // accepted
    std::string error;                // or the error text
};

TEST(ParseFrame, Cases) {
    const std::vector<FrameCase> cases = {
        {"lower-case check", "{TK 1 1}c12b\r\n", {"TK 1 1"}, ""},
        {"upper-case check", "{TK 1 1}C12B\r\n", {"TK 1 1"}, ""},
        {"no line end, trailing bytes ignored", "{TK 1 1}c12bXYZ", {"TK 1 1"}, ""},
        {"short check", "{TK 1 1}c12\r\n", {}, "no CRC frame in {TK 1 1}c12"},
        {"letters beyond f", "{TK 1 1}zzzz\r\n", {}, "CRC mismatch (received zzzz, calculated c12b)"},
        {"received case kept", "{TK 1 1}C12C\r\n", {}, "CRC mismatch (received C12C, calculated c12b)"},
        {"empty payload", "{}0000\r\n", {}, "no CRC frame in {}0000"},
        {"noise before a frame", "{A}zz{TK 1 1}c12b\r\n", {"TK 1 1"}, ""},
        {"first close fails, no later open", "{a}b}c12b\r\n", {}, "no CRC frame in {a}b}c12b"},
        {"mismatch stops the search", "x{a{TK 1 1}c12b\r\n", {}, "CRC mismatch (received c12b, calculated 2227)"},
        {"no brace", "hello \t\r\n", {}, "no CRC frame in hello"},
        {"no close", "{TK 1 1\r\n", {}, "no CRC frame in {TK 1 1"},
        {"empty line", "", {}, "no CRC frame in "},
        {"underscore passes the character test", "{TK 1 1}___x", {}, "CRC mismatch (received ___x, calculated c12b)"},
        {"non-ASCII after brace", "{TK 1 1}c1\xC3\xA9", {}, "no CRC frame in {TK 1 1}c1\xC3\xA9"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = parse_frame(c.line);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << r.error().text();
            EXPECT_EQ(r->fields, c.fields);
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error().text(), c.error);
        }
    }
}

TEST(ParseFrame, ErrorsCarryTheirParts) {
    auto mismatch = parse_frame("{TK 1 1}ZZZZ\r\n");
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().kind, FrameErrorKind::CrcMismatch);
    EXPECT_EQ(mismatch.error().received, "ZZZZ");
    EXPECT_EQ(mismatch.error().calculated, "c12b");

    auto none = parse_frame("junk \xE2\x80\x83\r\n");  // ends in an em space
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().kind, FrameErrorKind::NoFrame);
    EXPECT_EQ(none.error().line, "junk");
}

TEST(ParseFrame, FieldsKeepEmptyOnes) {
    const std::string payload = "a\t\tb\t";
    auto r = parse_frame(build_frame(payload));
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->fields, (std::vector<std::string>{"a", "", "b", ""}));

    auto only_tabs = parse_frame(build_frame("\t"));
    ASSERT_TRUE(only_tabs.ok());
    EXPECT_EQ(only_tabs->fields, (std::vector<std::string>{"", ""}));
}

TEST(ParseFrame, InvalidUtf8IsReplacedBeforeTheCheck) {
    // The sender's check is over the raw byte 0xFF; the receiver's over U+FFFD.
    const std::string raw_payload = "A\xFF";
    const std::string line = "{" + raw_payload + "}" + crc_hex(raw_payload) + "\r\n";
    auto r = parse_frame(line);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().kind, FrameErrorKind::CrcMismatch);
    EXPECT_EQ(r.error().calculated, crc_hex("A\xEF\xBF\xBD"));

    // A payload framed over its replaced form is accepted with U+FFFD in it.
    auto ok = parse_frame("{A\xEF\xBF\xBD}" + crc_hex("A\xEF\xBF\xBD"));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->fields[0], "A\xEF\xBF\xBD");

    // NoFrame texts show the replaced line; each ill-formed part is one U+FFFD
    // (a truncated three-byte sequence is one, a stray continuation byte one).
    auto none = parse_frame(std::string("x\xE2\x82y\x80z\xF5\r\n"));
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error().line, "x\xEF\xBF\xBDy\xEF\xBF\xBDz\xEF\xBF\xBD");

    // An encoded surrogate and an overlong form are ill-formed byte by byte.
    auto sur = parse_frame(std::string("\xED\xA0\x80|\xC0\xAF"));
    ASSERT_FALSE(sur.ok());
    EXPECT_EQ(sur.error().line, "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(NextField, YieldsTheRestOnceAfterTheLastTab) {
    size_t pos = 0;
    std::vector<std::string> got;
    while (auto f = next_field("x\ty\t", pos)) got.push_back(*f);
    EXPECT_EQ(got, (std::vector<std::string>{"x", "y", ""}));
    pos = 0;
    EXPECT_EQ(next_field("", pos), std::optional<std::string>(""));
    EXPECT_EQ(next_field("", pos), std::nullopt);
}

TEST(ParseLeadingInt, Cases) {
    const struct {
        std::string text;
        std::optional<int64_t> want;
    } cases[] = {
        {"  42abc", 42},
        {"-7:", -7},
        {"-0", 0},
        {"+5", 5},
        {"\xE3\x80\x80" "8", 8},  // ideographic space
        {"\t\r\n 3", 3},
        {"9223372036854775807", std::numeric_limits<int64_t>::max()},
        {"-9223372036854775807", -std::numeric_limits<int64_t>::max()},
        {"abc", std::nullopt},
        {"+", std::nullopt},
        {"- 5", std::nullopt},
        {"+-5", std::nullopt},
        {"", std::nullopt},
        {"99999999999999999999", std::nullopt},
        {"9223372036854775808", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_leading_int(c.text), c.want);
    }
}

TEST(TakeChars, CountsCharactersNotBytes) {
    EXPECT_EQ(take_chars("abc", 4), "abc");
    EXPECT_EQ(take_chars("\xC3\xA9tude", 1), "\xC3\xA9");
    EXPECT_EQ(take_chars("a\xF0\x9F\x98\x80" "b", 2), "a\xF0\x9F\x98\x80");
    EXPECT_EQ(take_chars("abc", 0), "");
    EXPECT_EQ(take_chars("", 3), "");
}

// A time of day near receipt, as the decoder reads it.
std::optional<int64_t> near(std::string_view text, int64_t now_us, const Zone& zone) {
    const auto t = read_device_time(text);
    return t ? device_time_near(*t, now_us, zone) : std::nullopt;
}

// Device times: Unix µs of local wall times, written as literals.
class DeviceTime : public ::testing::Test {
protected:
    std::shared_ptr<const Zone> berlin = Zone::named("Europe/Berlin").value();
    std::shared_ptr<const Zone> utc = Zone::utc();
};

TEST_F(DeviceTime, PartsFractionsAndRollOver) {
    const LocalDate d{2024, 6, 1};  // 2024-06-01 00:00 UTC = 1717200000 s
    const struct {
        const char* text;
        int64_t want;
    } cases[] = {
        {"9:05:03.5", 1717232703500000},
        {"09:05:03.2500", 1717232703250000},
        {"12:00:00", 1717243200000000},
        {"14:59:59.1", 1717253999100000},
        {"12:00:00.123456", 1717243200123456},
        {"12:00:00.1234567", 1717243201234567},  // fractions are padded, never cut
        {"12:00:00.000001", 1717243200000001},
        {"24:00:00.0", 1717286400000000},  // midnight of the next day
        {"23:59:60", 1717286400000000},
        {"0:0:-1", 1717199999000000},  // back into the day before
        {"1:30", 1717205430000000},    // two parts: the last also gives the seconds
        {"5.25", 1717218005250000},    // one part: hours and seconds both 5
        {"1:2:3:4", 1717203724000000}, // middle parts beyond the second unused
        {"12:00:00.", 1717243200000000},
        {"12:00:00.x", 1717243200000000},
        {"12:00:00.-5", 1717243199950000},
        {"12:00:00.99999999999999999999", 1717243200000000},  // unreadable fraction counts 0
        {"garbage", 1717200000000000},
        {"", 1717200000000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(device_time_to_micros(c.text, d, *utc), c.want);
    }
}

TEST_F(DeviceTime, SummerTimeZone) {
    const struct {
        const char* name;
        LocalDate date;
        const char* text;
        int64_t want;
    } cases[] = {
        // CEST, UTC+2.
        {"summer day", {2024, 6, 1}, "9:05:03.5", 1717225503500000},
        // 2024-10-27 02:30 happens twice; the earlier is 00:30 UTC.
        {"repeated hour", {2024, 10, 27}, "2:30:00.5", 1729989000500000},
        // 2024-03-31 02:30 never happens; read on winter time, 01:30 UTC.
        {"skipped hour", {2024, 3, 31}, "2:30:00", 1711848600000000},
        // Rolled over into the changing day, still in summer time.
        {"roll over into the change", {2024, 10, 26}, "24:30:00", 1729981800000000},
        // CET, UTC+1.
        {"winter day", {2024, 1, 15}, "12:00:00", 1705316400000000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(device_time_to_micros(c.text, c.date, *berlin), c.want);
    }
}

TEST_F(DeviceTime, AbsurdValuesAreRefused) {
    const LocalDate d{2024, 6, 1};
    for (const char* text : {
             "9223372036854775807:00:00",
             "-9223372036854775807:00:00",
             "0:9223372036854775807:0",
             "0:0:9223372036854775807",
             "2562047788016:00:00",  // seconds fit, microseconds do not
             "2562047:0:0.9223372036854775807",  // overflows only when the fraction is added
         }) {
        SCOPED_TRACE(text);
        EXPECT_EQ(device_time_to_micros(text, d, *berlin), std::nullopt);
        EXPECT_EQ(device_time_to_micros(text, d, *utc), std::nullopt);
    }
    EXPECT_EQ(device_time_to_micros("12:00:00", LocalDate{300000, 1, 1}, *berlin), std::nullopt);
    for (const char* text : {"9223372036854775807:00:00", "2562047788016:00:00", "2562047:0:0.9223372036854775807"}) {
        SCOPED_TRACE(text);
        EXPECT_EQ(near(text, 1'717'243'200'000'000, *berlin), std::nullopt);
    }
    // Large but representable: a million hours on.
    EXPECT_EQ(device_time_to_micros("1000000:00:00", d, *utc), int64_t{1717200000 + 3600000000LL} * 1000000);
}

// Which day a time of day belongs to, judged at the instant it is handled
// (Berlin; the expected instants are written as Unix µs).
TEST_F(DeviceTime, NearestDayAroundMidnight) {
    const struct {
        const char* name;
        const char* text;
        int64_t handled_us;
        int64_t want;
    } cases[] = {
        {"made before midnight, handled after it: the day before", "23:59:58.0000",
         1717279201000000 /* 06-02 00:00:01 */, 1717279198000000 /* 06-01 23:59:58 */},
        {"made after midnight, handled after it: the new day", "00:00:02.0000",
         1717279203000000 /* 06-02 00:00:03 */, 1717279202000000 /* 06-02 00:00:02 */},
        {"a timer 2.5 s ahead, handled before midnight: the next day", "00:00:01.0000",
         1717279198500000 /* 06-01 23:59:58.5 */, 1717279201000000 /* 06-02 00:00:01 */},
        {"a timer 30 s ahead at midday: the same day", "12:00:30.0000",
         1717236000000000 /* 06-01 12:00:00 */, 1717236030000000 /* 06-01 12:00:30 */},
        {"a late start in the morning with the evening's times", "21:15:00.25",
         1717308000000000 /* 06-02 08:00:00 */, 1717269300250000 /* 06-01 21:15:00.25 */},
        {"a simulated timer below zero just after midnight", "00:00:00.0000",
         1717281000000000 /* 06-02 00:30:00 */, 1717279200000000 /* 06-02 00:00:00 */},
        {"65 minutes ahead is still the present day", "01:05:00.0",
         1717279200000000 /* 06-02 00:00:00 */, 1717283100000000 /* 06-02 01:05:00 */},
        {"beyond 65 minutes ahead it is the day before", "01:05:00.000001",
         1717279200000000 /* 06-02 00:00:00 */, 1717196700000001 /* 06-01 01:05:00.000001 */},
        {"rolled-over text by its time of day", "24:00:00.0",
         1717281000000000 /* 06-02 00:30:00 */, 1717279200000000 /* 06-02 00:00:00 */},
        // 2024-10-27: 03:00 CEST becomes 02:00 CET, so 02:00-03:00 happens twice.
        {"repeated hour, handled in its first pass", "02:30:00.0",
         1729988999000000 /* 02:29:59 CEST */, 1729989000000000 /* 02:30 CEST */},
        {"repeated hour, handled in its second pass: the earlier instant", "02:30:00.0",
         1729993200000000 /* 02:40 CET */, 1729989000000000 /* 02:30 CEST */},
        {"that night, a timer synced before the change reads an hour ahead", "00:30:00.0",
         1730068200000000 /* 10-27 23:30 CET */, 1730071800000000 /* 10-28 00:30 CET */},
        // 2024-03-31: 02:00 CET becomes 03:00 CEST.
        {"skipped hour from a timer still on winter time", "02:20:00.0",
         1711848000000000 /* 03:20 CEST */, 1711848000000000 /* 02:20 CET */},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(near(c.text, c.handled_us, *berlin), c.want);
    }
}

// The night the clocks go forward: a timer synced before the change still
// reads the old time, so for an hour its times lie in the skipped hour. Each
// is the instant the timer meant, on its day, east and west of UTC.
TEST(DeviceTimeSpringNight, TimerSyncedBeforeTheChange) {
    const struct {
        const char* zone;
        const char* text;
        int64_t handled_us;
        int64_t want;
    } cases[] = {
        // 03:00 EET became 04:00 EEST at 01:00 UTC.
        {"Europe/Helsinki", "03:30:00.0", 1711848601000000 /* 04:30:01 EEST */, 1711848600000000 /* 01:30 UTC */},
        // 02:00 AEST became 03:00 AEDT at 16:00 UTC the day before.
        {"Australia/Sydney", "02:20:00.0", 1728145205000000 /* 03:20:05 AEDT */,
         1728145200000000 /* 10-05 16:20 UTC */},
        // 02:00 at UTC+10:30 became 02:30 at UTC+11.
        {"Australia/Lord_Howe", "02:15:00.0", 1728143110000000 /* 02:45:10 */, 1728143100000000 /* 15:45 UTC */},
        // 02:00 EST became 03:00 EDT at 07:00 UTC.
        {"America/New_York", "02:30:00.0", 1710055805000000 /* 03:30:05 EDT */, 1710055800000000 /* 07:30 UTC */},
        // Midnight skipped: 00:00 EET became 01:00 EEST at 22:00 UTC.
        {"Asia/Beirut", "00:30:00.0", 1711837802000000 /* 03-31 01:30:02 */, 1711837800000000 /* 03-30 22:30 UTC */},
        {"Africa/Cairo", "00:40:00.0", 1714084803000000 /* 04-26 01:40:03 */, 1714084800000000 /* 04-25 22:40 UTC */},
        // A timer 6 minutes fast: 02:26 CET, made at 03:20:05 CEST.
        {"Europe/Berlin", "02:26:00.0", 1711848005000000 /* 01:20:05 UTC */, 1711848360000000 /* 01:26 UTC */},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.zone);
        auto zone = Zone::named(c.zone);
        ASSERT_TRUE(zone.ok());
        EXPECT_EQ(near(c.text, c.handled_us, *zone.value()), c.want);
    }
}

// In a fixed offset the day is chosen as in the zone: the latest instant no
// later than the limit, and texts too large are refused.
TEST(TimerTime, FixedOffsetDayAndRefusals) {
    constexpr int64_t EEST = 3 * 3600 * int64_t{1'000'000};
    const int64_t limit = 1729991100000000;  // 2024-10-27 01:05 UTC, 04:05 EEST
    const auto at = [&](std::string_view text, int64_t limit_us) {
        const auto t = read_device_time(text);
        return t ? latest_in_offset(*t, limit_us, EEST) : std::nullopt;
    };
    EXPECT_EQ(at("04:05:00.0", limit), 1729991100000000);                      // today
    EXPECT_EQ(at("04:05:00.1", limit), 1729904700100000);                      // the day before
    EXPECT_EQ(at("28:05:00.0", limit), 1729991100000000);                      // rolled over
    EXPECT_EQ(at("99999999999999999:00:00", limit), std::nullopt);
    EXPECT_EQ(at("2562047788016:00:00", limit), std::nullopt);  // seconds fit, microseconds do not
    EXPECT_EQ(at("04:05:00.0", INT64_MAX), std::nullopt);
}

// Decoding a whole line into its message, numbers read once.
TEST(DecodeMessage, EachFormWithItsNumbers) {
    const auto utc = Zone::utc();
    const int64_t now = 1717243200000000;  // 2024-06-01 12:00 UTC
    auto decode = [&](std::string_view payload) { return decode_message(build_frame(payload), *utc, now); };

    auto time = decode("3\t+17\t1\t1\t2\tT\t101\t10:00:05.50");
    ASSERT_TRUE(std::holds_alternative<TimeRecord>(time));
    const auto& t = std::get<TimeRecord>(time);
    EXPECT_EQ(t.timer, 3u);
    EXPECT_EQ(t.record, 17u);
    EXPECT_EQ(t.channel, "2");
    EXPECT_EQ(t.record_type, "T");
    EXPECT_EQ(t.bib, "101");
    EXPECT_EQ(t.time_text, "10:00:05.50");
    EXPECT_EQ(t.time, (DeviceTimeParts{36005, 500000}));
    EXPECT_EQ(t.micros, 1717236005500000);  // 10:00:05.5 on 2024-06-01 UTC
    // A record number beyond 32 bits is kept as 0; record 0 is no time.
    EXPECT_EQ(std::get<TimeRecord>(decode("3\t4294967296\t1\t1\t2\tT\t1\t1:00:00.0")).record, 0u);
    EXPECT_TRUE(std::holds_alternative<IgnoredLine>(decode("3\t0\t1\t1\t2\tT\t1\t1:00:00.0")));

    EXPECT_EQ(std::get<Acknowledgement>(decode("AK 42")).timer, 42u);

    const auto id = std::get<StatusLine>(decode("TX 7: ID  A1B2 "));
    EXPECT_EQ(id.kind, StatusLine::Kind::Identity);
    EXPECT_EQ(id.timer, 7u);
    EXPECT_EQ(id.identity, "A1B2");
    const auto aux = std::get<StatusLine>(decode("TX 7: AUX Battery low"));
    EXPECT_EQ(aux.kind, StatusLine::Kind::Battery);
    EXPECT_TRUE(aux.auxiliary);
    EXPECT_EQ(aux.text, "AUX Battery low");
    EXPECT_EQ(std::get<StatusLine>(decode("TX 7: hello")).kind, StatusLine::Kind::Other);

    const auto sync = std::get<SyncConfirmation>(decode("SY-2:  -0:00:01.25 ok"));
    EXPECT_EQ(sync.timer, 2u);
    EXPECT_EQ(sync.adjustment, "-0:00:01.25");

    EXPECT_EQ(std::get<UnknownMessage>(decode("SY-2:1:0:00:01.5")).first_field, "SY-2:1:0:00:01.5");
    EXPECT_EQ(std::get<BadFrame>(decode_message("noise\r\n", *utc, now)).error.text(), "no CRC frame in noise");
    EXPECT_TRUE(std::holds_alternative<IgnoredLine>(decode("TX x: hello")));
}

}  // namespace
}  // namespace talven
