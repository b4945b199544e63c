/*
 * Builds checked radio frames, finds and checks them in received lines, and reads the times of day
 * that timers send. An outgoing payload passes through build_frame, and parse_frame recomputes the
 * check of an incoming one with the same crc_hex before it splits the fields. Times go through two
 * stages: read_device_time turns the text into seconds and a separate fraction without knowing a
 * date, then device_time_to_micros or one of the latest_in functions places these parts on a day.
 * The only shared state is the constant CRC table.
 */
#include "radio/protocol.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "base/ascii.h"
#include "base/utf8.h"
#include "base/white_space.h"

namespace talven {

namespace {

// Each entry is the CRC of one byte value, worked low bit first: eight right shifts, with 0xA001
// (0x8005 with its bits reversed) mixed in whenever a 1 falls out. Entry 1 goes 0xA001, 0xF001,
// 0xD801 and so on to 0xC0C1.
constexpr std::array<uint16_t, 256> make_crc_table() {
    std::array<uint16_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        uint16_t crc = static_cast<uint16_t>(i);
        for (int bit = 0; bit < 8; ++bit) crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : (crc >> 1);
        table[i] = crc;
    }
    return table;
}

constexpr std::array<uint16_t, 256> CRC_TABLE = make_crc_table();

// The line without its trailing white space; leading white space stays.
std::string_view trim_end_white_space(std::string_view text) {
    // The subtraction needs a pointer into text, so a text of nothing but white space returns
    // before it. The end of inner then marks where the kept part of text stops.
    const std::string_view inner = trim_white_space(text);
    if (inner.empty()) return {};
    return text.substr(0, static_cast<size_t>(inner.data() - text.data()) + inner.size());
}

// Wider than hexadecimal on purpose of shape only: "zz_9" still counts as a check, so parse_frame
// reports it as a CRC mismatch and not as a missing frame.
bool is_check_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}

}  // namespace

uint16_t crc16_arc(const uint8_t* data, size_t len) {
    uint16_t crc = 0;
    // The low byte of crc, mixed with the data byte, picks the entry, while the high byte moves
    // down. From 0, the single byte 0x01 gives entry 1, 0xC0C1.
    for (size_t i = 0; i < len; ++i) crc = static_cast<uint16_t>((crc >> 8) ^ CRC_TABLE[(crc ^ data[i]) & 0xFF]);
    return crc;
}

std::string crc_hex(std::string_view payload) {
    static constexpr char HEX[] = "0123456789abcdef";
    const uint16_t crc = crc16_arc(payload);
    // Highest four bits first and zeros kept, so the result has four characters whatever the
    // value: 0x00C1 becomes "00c1". parse_frame relies on the fixed length and the lower case.
    return {HEX[(crc >> 12) & 0xF], HEX[(crc >> 8) & 0xF], HEX[(crc >> 4) & 0xF], HEX[crc & 0xF]};
}

// The payload is copied without escaping, so it must not contain "}": parse_frame ends a payload
// at the first one.
std::string build_frame(std::string_view payload) {
    std::string frame;
    // Eight more bytes than the payload: two braces, four hex digits, CR and LF.
    frame.reserve(payload.size() + 8);
    frame += '{';
    frame += payload;
    frame += '}';
    frame += crc_hex(payload);
    frame += "\r\n";
    return frame;
}

IoResult<void> send_frame(FrameWriter& out, const std::string& payload) {
    const std::string frame = build_frame(payload);
    return out.write_bytes(reinterpret_cast<const uint8_t*>(frame.data()), frame.size());
}

std::string FrameError::text() const {
    if (kind == FrameErrorKind::CrcMismatch) return fmt::format("CRC mismatch (received {}, calculated {})", received, calculated);
    return fmt::format("no CRC frame in {}", line);
}

Result<Frame, FrameError> parse_frame(const uint8_t* data, size_t len) {
    // The check is calculated over this decoded text, not over the raw bytes, so a replaced byte
    // enters the CRC as the three bytes of U+FFFD.
    const std::string text = utf8_lossy(std::string_view(reinterpret_cast<const char*>(data), len));
    auto no_frame = [&]() {
        return fail_with(FrameError{FrameErrorKind::NoFrame, std::string(trim_end_white_space(text)), {}, {}});
    };

    size_t start = 0;
    // The first "}" after an earlier "{" is also the first after any later
    // "{" before it, so each restart reuses it: the search stays linear.
    size_t close = std::string::npos;
    for (;;) {
        const size_t open = text.find('{', start);
        if (open == std::string::npos) return no_frame();
        // In "{a}!{b}1234" the first try fails at "!". The next "{" is at 4, beyond the old close
        // at 2, so close is searched again and becomes 6.
        if (close == std::string::npos || close < open) {
            close = text.find('}', open + 1);
            if (close == std::string::npos) return no_frame();
        }
        const std::string_view payload(text.data() + open + 1, close - open - 1);
        // Four letters, digits or underscores: all ASCII, so four bytes are
        // the same as the first four characters.
        const size_t check_at = close + 1;
        // close lies inside text, so check_at is at most text.size() and the subtraction cannot
        // wrap. An empty payload is passed over like a malformed check.
        bool candidate_ok = !payload.empty() && text.size() - check_at >= 4;
        for (size_t k = 0; candidate_ok && k < 4; ++k) candidate_ok = is_check_char(text[check_at + k]);
        if (!candidate_ok) {
            start = open + 1;
            continue;
        }

        const std::string calculated = crc_hex(payload);
        for (size_t k = 0; k < 4; ++k) {
            // Only the received side is lowered, since crc_hex already gives lower case. A
            // well-formed check that differs ends the search at once; later "{" are not tried.
            if (ascii_lower(text[check_at + k]) != calculated[k]) {
                return fail_with(FrameError{FrameErrorKind::CrcMismatch, {}, text.substr(check_at, 4), calculated});
            }
        }

        Frame frame;
        frame.fields.reserve(1 + static_cast<size_t>(std::count(payload.begin(), payload.end(), '\t')));
        // The payload is not empty here and the first next_field call from 0 yields a field, so a
        // returned Frame has at least one; decode_message takes front() without a test.
        size_t pos = 0;
        while (auto field = next_field(payload, pos)) frame.fields.push_back(std::move(*field));
        return frame;
    }
}

std::optional<std::string> next_field(std::string_view text, size_t& pos) {
    // npos marks the end, while pos equal to the size is still valid. "a\t" gives "a" with pos 2,
    // then an empty field with pos npos, then nullopt.
    if (pos == std::string_view::npos || pos > text.size()) return std::nullopt;
    const size_t tab = text.find('\t', pos);
    if (tab == std::string_view::npos) {
        std::string field(text.substr(pos));
        pos = std::string_view::npos;
        return field;
    }
    std::string field(text.substr(pos, tab - pos));
    pos = tab + 1;
    return field;
}

std::optional<int64_t> parse_leading_int(std::string_view text) {
    size_t i = 0;
    while (const size_t n = white_space_len(text.substr(i))) i += n;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    const size_t digits_at = i;
    int64_t value = 0;
    for (; i < text.size() && is_ascii_digit(text[i]); ++i) {
        // The digits are gathered without their sign, so value stays within 0 to INT64_MAX and the
        // negation below cannot overflow. The price is that INT64_MIN itself is refused.
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_add_overflow(value, text[i] - '0', &value)) {
            return std::nullopt;
        }
    }
    // A sign alone is no number, but whatever follows the digits is ignored: "12ab" gives 12.
    if (i == digits_at) return std::nullopt;
    return negative ? -value : value;
}

// Cuts the text at its colons and reads each piece leniently, a piece without a number counting as
// 0. "9:05:03.2500" gives 32400 + 300 + 3 = 32703 seconds and 250000 microseconds.
std::optional<DeviceTimeParts> read_device_time(std::string_view text) {
    const size_t first_colon = text.find(':');
    const size_t last_colon = text.rfind(':');
    const std::string_view part0 = text.substr(0, first_colon);
    const std::string_view last = last_colon == std::string_view::npos ? text : text.substr(last_colon + 1);

    const size_t dot = last.find('.');
    const std::string_view seconds_text = last.substr(0, dot);
    const std::string_view fraction_text = dot == std::string_view::npos ? std::string_view{} : last.substr(dot + 1);

    const int64_t hours = parse_leading_int(part0).value_or(0);
    int64_t minutes = 0;
    if (first_colon != std::string_view::npos) {
        const size_t second_colon = text.find(':', first_colon + 1);
        const size_t part1_end = second_colon == std::string_view::npos ? text.size() : second_colon;
        minutes = parse_leading_int(text.substr(first_colon + 1, part1_end - first_colon - 1)).value_or(0);
    }
    const int64_t seconds = parse_leading_int(seconds_text).value_or(0);

    DeviceTimeParts out;
    if (!fraction_text.empty()) {
        const size_t chars = count_chars(fraction_text);
        // The digits are a decimal fraction, so short ones are filled up to microseconds: "25"
        // becomes "250000". Without the zeros it would read as 25 microseconds.
        if (chars < 6) {
            std::string padded(fraction_text);
            padded.append(6 - chars, '0');
            out.fraction_us = parse_leading_int(padded).value_or(0);
        } else {
            out.fraction_us = parse_leading_int(fraction_text).value_or(0);
        }
    }

    // A timer's text is outside input: every step is checked so that absurd
    // values are refused instead of overflowing.
    int64_t h_s = 0, m_s = 0;
    if (__builtin_mul_overflow(hours, int64_t{3600}, &h_s) || __builtin_mul_overflow(minutes, int64_t{60}, &m_s) ||
        __builtin_add_overflow(h_s, m_s, &out.seconds) || __builtin_add_overflow(out.seconds, seconds, &out.seconds)) {
        return std::nullopt;
    }
    return out;
}

namespace {

// The wall time `t` after the local midnight that starts day `day` (days
// since 1970-01-01), resolved in `zone`.
std::optional<int64_t> resolve_on_day(int64_t day, const DeviceTimeParts& t, const Zone& zone) {
    int64_t day_s = 0, local_s = 0, local_us = 0, result = 0;
    // Seconds beyond a day simply run on: 90000 on day 0 is 01:00 on day 1.
    if (__builtin_mul_overflow(day, int64_t{86400}, &day_s) || __builtin_add_overflow(day_s, t.seconds, &local_s) ||
        __builtin_mul_overflow(local_s, int64_t{1'000'000}, &local_us)) {
        return std::nullopt;
    }
    // The zone sees whole seconds only. The fraction is added to the instant afterwards, so it
    // cannot push the wall time over a clock change.
    const int64_t instant_us = zone.local_to_unix_us(local_us);
    if (__builtin_add_overflow(instant_us, t.fraction_us, &result)) return std::nullopt;
    return result;
}

// Only the time of day counts: a rolled-over text (24:00:00) names the same
// wall times as its remainder.
DeviceTimeParts time_of_day(const DeviceTimeParts& t) {
    DeviceTimeParts out = t;
    // Floor division brings negative seconds into 0 to 86399 too: 90000 becomes 3600 and -3600
    // becomes 82800. The fraction is left as it is.
    out.seconds -= floor_div(t.seconds, 86400) * 86400;
    return out;
}

}  // namespace

std::optional<int64_t> device_time_to_micros(std::string_view text, const LocalDate& date, const Zone& zone) {
    const auto t = read_device_time(text);
    if (!t) return std::nullopt;
    return resolve_on_day(days_from_civil(date), *t, zone);
}

std::optional<int64_t> latest_in_zone(const DeviceTimeParts& t, int64_t limit_us, const Zone& zone) {
    const int64_t limit_day = days_from_civil(zone.local_date(limit_us));
    // What the plain conversion cannot represent stays refused.
    if (!resolve_on_day(limit_day, t, zone)) return std::nullopt;
    // The day of the limit, else the one before; a third day back only
    // where the day before was skipped whole (its wall times then name
    // instants of the day after).
    const DeviceTimeParts wall = time_of_day(t);
    std::optional<int64_t> instant;
    // Days are tried from the latest back, so the first instant within the limit is the latest
    // one. With a limit of 01:10, a text of 23:59:58 fails on the limit's day and is found on the
    // day before.
    for (int64_t back = 0; back <= 2; ++back) {
        instant = resolve_on_day(limit_day - back, wall, zone);
        if (instant && *instant <= limit_us) break;
    }
    return instant;
}

std::optional<int64_t> latest_in_offset(const DeviceTimeParts& t, int64_t limit_us, int64_t offset_us) {
    constexpr int64_t US_PER_DAY = 86'400'000'000;
    int64_t limit_local_us = 0;
    // The day must be that of the local clock: 23:30 UTC with an offset of one hour already
    // belongs to the next day.
    if (__builtin_add_overflow(limit_us, offset_us, &limit_local_us)) return std::nullopt;
    const int64_t limit_day = floor_div(limit_local_us, US_PER_DAY);
    // What the plain conversion cannot represent stays refused; then only
    // the time of day counts, as in a zone.
    int64_t day_s = 0, local_s = 0, unused = 0;
    if (__builtin_mul_overflow(limit_day, int64_t{86400}, &day_s) || __builtin_add_overflow(day_s, t.seconds, &local_s) ||
        __builtin_mul_overflow(local_s, int64_t{1'000'000}, &unused)) {
        return std::nullopt;
    }
    const int64_t time_of_day_us = time_of_day(t).seconds * 1'000'000;
    // The day of the limit, else the one before.
    int64_t instant = 0;
    if (__builtin_add_overflow(limit_day * US_PER_DAY, time_of_day_us, &instant) ||
        __builtin_sub_overflow(instant, offset_us, &instant) || __builtin_add_overflow(instant, t.fraction_us, &instant)) {
        return std::nullopt;
    }
    // With a fixed offset each day lasts 24 hours, so going back is a plain subtraction with no
    // new lookup. For a limit of 00:10 and a text of 23:50, it lands 20 minutes before the limit.
    if (instant > limit_us && !__builtin_sub_overflow(instant, US_PER_DAY, &unused)) instant = unused;
    return instant;
}

std::optional<int64_t> device_time_near(const DeviceTimeParts& t, int64_t now_us, const Zone& zone) {
    int64_t limit_us = 0;
    // At 12:00 the limit is 13:05, so on a day without a clock change 13:04 is taken as today and
    // 13:10 as yesterday.
    if (__builtin_add_overflow(now_us, DEVICE_CLOCK_AHEAD_US, &limit_us)) return std::nullopt;
    return latest_in_zone(t, limit_us, zone);
}

std::string poll_payload(uint32_t timer, uint64_t record) { return fmt::format("TK {} {}", timer, record); }

std::string sync_time_text(const LocalDateTime& t) {
    // Dividing cuts off rather than rounds, so 999999 microseconds give 99 and never a 100 that
    // would have to carry into the seconds.
    return fmt::format("{:02}:{:02}:{:02}.{:02}", t.hour, t.minute, t.second, t.micros / 10000);
}

std::string sync_payload(std::string_view time_text) { return fmt::format("SY {}", time_text); }

}  // namespace talven
