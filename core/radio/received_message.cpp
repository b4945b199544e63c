// From a received line to a ReceivedMessage.
#include "radio/received_message.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "base/white_space.h"

namespace talven {

namespace {

// True for an empty text as well, so callers that need a digit test for emptiness or length
// themselves.
bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_ascii_digit); }

std::string_view trim_start(std::string_view s) {
    while (const size_t n = white_space_len(s)) s.remove_prefix(n);
    return s;
}

// An optional "+", then ASCII digits and nothing else, at most UINT32_MAX.
std::optional<uint32_t> parse_u32_strict(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty() || !all_digits(s)) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        v = v * 10 + static_cast<uint64_t>(c - '0');
        // Testing after every digit keeps v within 32 bits before the next multiplication, so the
        // 64-bit value cannot overflow however long the text is.
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

// Narrows what parse_leading_int found. An absent number, a negative one and one beyond 32 bits
// all end as nullopt, so callers cannot tell them apart.
std::optional<uint32_t> to_u32(std::optional<int64_t> v) {
    if (!v || *v < 0 || *v > static_cast<int64_t>(UINT32_MAX)) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

// Somewhere in the text: a digit, ":", two digits, ":", two digits, ".", a
// digit (a second leading hour digit changes nothing).
bool contains_device_time(std::string_view s) {
    auto d = [&](size_t i) { return is_ascii_digit(s[i]); };
    // Nine characters are the shortest match, as in "9:05:03.2"; "10:00:05.50" matches from its
    // second character. Adding to i instead of subtracting from the size keeps short texts from
    // wrapping.
    for (size_t i = 0; i + 9 <= s.size(); ++i) {
        if (d(i) && s[i + 1] == ':' && d(i + 2) && d(i + 3) && s[i + 4] == ':' && d(i + 5) && d(i + 6) &&
            s[i + 7] == '.' && d(i + 8))
            return true;
    }
    return false;
}

// [-]H+:MM:SS.F+
bool valid_adjustment(std::string_view token) {
    std::string_view body = token;
    if (!body.empty() && body.front() == '-') body.remove_prefix(1);
    const size_t c1 = body.find(':');
    if (c1 == std::string_view::npos) return false;
    const size_t c2 = body.find(':', c1 + 1);
    // Exactly two colons are required. "-0:00:01.25" passes, while "1:2:03.4" fails below because
    // its minutes have one digit.
    if (c2 == std::string_view::npos || body.find(':', c2 + 1) != std::string_view::npos) return false;
    const std::string_view hours = body.substr(0, c1);
    const std::string_view minutes = body.substr(c1 + 1, c2 - c1 - 1);
    const std::string_view last = body.substr(c2 + 1);
    const size_t dot = last.find('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view seconds = last.substr(0, dot);
    const std::string_view fraction = last.substr(dot + 1);
    return !hours.empty() && all_digits(hours) && minutes.size() == 2 && all_digits(minutes) &&
           seconds.size() == 2 && all_digits(seconds) && !fraction.empty() && all_digits(fraction);
}

// "TX {n}: {text}" (field0 starts with "TX ").
ReceivedMessage decode_status(std::string_view field0) {
    // Needs the "TX " that decode_message has checked. Only the first colon separates, so the
    // status text may hold more of them.
    const std::string_view rest = field0.substr(3);
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return IgnoredLine{};
    // The whole part before the colon must be the number: "TX 7x: ..." is ignored, whereas
    // decode_ack reads "AK 7x" as 7.
    const auto n = parse_u32_strict(trim_white_space(rest.substr(0, colon)));
    if (!n) return IgnoredLine{};
    const std::string_view text = trim_white_space(rest.substr(colon + 1));

    StatusLine status;
    status.timer = *n;
    status.text = std::string(text);
    // "ID" must stand as a word of its own, so "IDLE" is not an identity. A bare "ID" is one, with
    // an empty identity text.
    if (text == "ID" || (text.size() > 2 && text.substr(0, 2) == "ID" && (text[2] == ' ' || text[2] == '\t'))) {
        status.kind = StatusLine::Kind::Identity;
        status.identity = std::string(trim_white_space(text.substr(2)));
        return status;
    }
    const std::string lower = ascii_lower(text);
    if (lower.find("battery") != std::string::npos) {
        status.kind = StatusLine::Kind::Battery;
        status.auxiliary = lower.find("aux") != std::string::npos;
    }
    return status;
}

// "AK {n}" (field0 starts with "AK").
ReceivedMessage decode_ack(std::string_view field0) {
    const auto n = to_u32(parse_leading_int(field0.substr(2)));
    if (!n) return IgnoredLine{};
    return Acknowledgement{*n};
}

// Eight fields, the last a time of day already read as `time` and placed at
// `micros`.
ReceivedMessage decode_time_record(std::vector<std::string>& f, const DeviceTimeParts& time, int64_t micros) {
    // The record number decides first: absent or 0 means no time record, while one that merely
    // does not fit 32 bits is kept and stored as 0 below, as with 5000000000.
    const auto r = parse_leading_int(f[1]);
    if (!r || *r == 0) return IgnoredLine{};
    const auto n = to_u32(parse_leading_int(f[0]));
    if (!n) return IgnoredLine{};
    TimeRecord record;
    record.timer = *n;
    record.record = to_u32(r).value_or(0);
    // The texts are moved out of the caller's fields, which must not be read afterwards.
    record.channel = std::move(f[4]);
    record.record_type = std::move(f[5]);
    record.bib = std::move(f[6]);
    record.time_text = std::move(f[7]);
    record.time = time;
    record.micros = micros;
    return record;
}

// "SY-{n}:{adjustment}…" (field0 starts with "SY-"); nullopt when it is not
// one after all.
std::optional<SyncConfirmation> decode_sync(std::string_view field0) {
    const std::string_view rest = field0.substr(3);
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    // No trimming here, unlike in decode_status: a blank before the timer number makes the line no
    // confirmation.
    const auto n = parse_u32_strict(rest.substr(0, colon));
    if (!n) return std::nullopt;
    const std::string_view after = trim_start(rest.substr(colon + 1));
    size_t len = 0;
    // Takes the longest run of characters an adjustment can contain and leaves the rest: "
    // -0:00:01.25 ok" gives "-0:00:01.25". The run may still be out of order, so valid_adjustment
    // checks its form next.
    while (len < after.size() &&
           (is_ascii_digit(after[len]) || after[len] == ':' || after[len] == '.' || after[len] == '-'))
        ++len;
    const std::string_view adjustment = after.substr(0, len);
    if (!valid_adjustment(adjustment)) return std::nullopt;
    return SyncConfirmation{*n, std::string(adjustment)};
}

}  // namespace

ReceivedMessage decode_message(std::string_view line, const Zone& zone, int64_t now_us) {
    auto parsed = parse_frame(line);
    if (!parsed) return BadFrame{parsed.take_error()};
    std::vector<std::string>& f = parsed->fields;
    // A view into the parsed frame, which lives until the return; the results copy what they keep
    // of it.
    const std::string_view field0 = f.front();
    // The prefixes are tested before the field count, so a line starting with "TX" or "AK" is
    // never taken for a time record, even with eight fields.
    if (field0.substr(0, 2) == "TX") {
        if (field0.substr(0, 3) == "TX ") return decode_status(field0);
        return IgnoredLine{};
    }
    if (field0.substr(0, 2) == "AK") return decode_ack(field0);
    // The form is tested first because read_device_time takes missing numbers as 0 and would turn
    // a text without any time into midnight.
    if (f.size() == 8 && contains_device_time(f[7])) {
        // A time too large to represent is no time record.
        const auto time = read_device_time(f[7]);
        if (const auto micros = time ? device_time_near(*time, now_us, zone) : std::nullopt)
            return decode_time_record(f, *time, *micros);
    }
    // A malformed confirmation falls through to UnknownMessage, so its first field is still passed
    // on, unlike a malformed "TX" or "AK" line.
    if (field0.substr(0, 3) == "SY-") {
        if (auto sync = decode_sync(field0)) return std::move(*sync);
    }
    return UnknownMessage{std::string(field0)};
}

}  // namespace talven
