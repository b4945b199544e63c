// Radio frames: "{" payload "}" + four hex digits of CRC-16/ARC over the
// payload + CR LF. Building, sending and parsing them, the two payloads this
// program sends, and the timers' time-of-day text.
//
// Threads: everything here is stateless and may be called from any thread;
// nothing takes a lock except the Link's writer lock inside send_frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "radio/link.h"
#include "base/clock.h"
#include "platform/port.h"
#include "base/result.h"

namespace talven {

// CRC-16/ARC (reflected 0x8005, init 0, no final XOR), a byte at a time from
// a constant table.
uint16_t crc16_arc(const uint8_t* data, size_t len);
inline uint16_t crc16_arc(std::string_view s) {
    return crc16_arc(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
// The check as it stands on the wire: four lower-case hex digits.
std::string crc_hex(std::string_view payload);

// The whole frame for `payload`, CR LF included.
std::string build_frame(std::string_view payload);

// Where a frame goes. The Link is the production target; tests capture bytes.
class FrameWriter {
public:
    virtual ~FrameWriter() = default;
    virtual IoResult<void> write_bytes(const uint8_t* data, size_t len) = 0;
};

// Writes the whole frame in one call so no other writer's bytes can land
// inside it. Returns the write result unchanged; neither logs nor retries.
IoResult<void> send_frame(FrameWriter& out, const std::string& payload);
inline IoResult<void> send_frame(Link& link, const std::string& payload) {
    const std::string frame = build_frame(payload);
    return write_bytes(link, frame);
}

// A received payload split at every TAB; never empty, empty fields kept.
struct Frame {
    std::vector<std::string> fields;
};

enum class FrameErrorKind { NoFrame, CrcMismatch };

struct FrameError {
    FrameErrorKind kind = FrameErrorKind::NoFrame;
    std::string line;        // NoFrame: the decoded line without trailing white space
    std::string received;    // CrcMismatch: the four check characters as received
    std::string calculated;  // CrcMismatch: the computed check, lower case

    // "no CRC frame in {}" / "CRC mismatch (received {}, calculated {})"
    std::string text() const;
};

// Finds the frame in one received line (CR LF optional), checks it and
// splits it. Invalid UTF-8 is replaced by U+FFFD before anything else.
Result<Frame, FrameError> parse_frame(const uint8_t* data, size_t len);
inline Result<Frame, FrameError> parse_frame(std::string_view line) {
    return parse_frame(reinterpret_cast<const uint8_t*>(line.data()), line.size());
}

// One step of the TAB split. Start with pos = 0; each call yields the next
// field and moves pos on; after the last TAB the rest (maybe empty) comes
// once more, then nullopt.
std::optional<std::string> next_field(std::string_view text, size_t& pos);

// The leading integer of a text: Unicode white space skipped, one optional
// sign, then ASCII digits; absent without digits or above INT64_MAX.
std::optional<int64_t> parse_leading_int(std::string_view text);

// A timer's time-of-day text read once: its wall time in whole seconds
// after a local midnight (beyond a day where the text rolls over, as in
// 24:00:00) and its fraction in microseconds, which is added after the zone
// step (more than six fraction digits add more than a second). nullopt for
// hours, minutes or seconds so large that the seconds overflow.
struct DeviceTimeParts {
    int64_t seconds = 0;
    int64_t fraction_us = 0;

    bool operator==(const DeviceTimeParts&) const = default;
};
std::optional<DeviceTimeParts> read_device_time(std::string_view text);

// A timer's time of day ("9:05:03.2500") on the local `date` in `zone`, as
// Unix microseconds. Hours, minutes and seconds beyond their usual range roll
// over into other days; a repeated local time gives the earlier instant, a
// skipped one is read with the offset before the change (a timer synced
// before it reads the skipped hour). nullopt only for values so large that
// the result cannot be represented.
std::optional<int64_t> device_time_to_micros(std::string_view text, const LocalDate& date, const Zone& zone);

// How far a timer's clock may read ahead of local time and its times still
// count as made before now: an hour, because a timer synced before the
// clocks go back reads an hour ahead until it is synced again, and five
// minutes for a clock that runs fast.
inline constexpr int64_t DEVICE_CLOCK_AHEAD_US = 65 * 60 * int64_t{1'000'000};

// The latest instant not later than `limit_us` at which a clock showing the
// wall time of `zone` read the time of day of `t` (a rolled-over text names
// the same wall times as its remainder), resolved as device_time_to_micros
// resolves it; nullopt where that refuses the text on the limit's day.
std::optional<int64_t> latest_in_zone(const DeviceTimeParts& t, int64_t limit_us, const Zone& zone);
// The same for a clock kept in a fixed UTC offset (microseconds east of
// UTC), which has no skipped or repeated hour: every wall time names one
// instant.
std::optional<int64_t> latest_in_offset(const DeviceTimeParts& t, int64_t limit_us, int64_t offset_us);

// A time of day at its latest instant in `zone` not later than `now_us` plus
// DEVICE_CLOCK_AHEAD_US: a time made before local midnight and received
// after it keeps its day, and one from a timer a little ahead, received just
// before midnight, belongs to the new day.
std::optional<int64_t> device_time_near(const DeviceTimeParts& t, int64_t now_us, const Zone& zone);

// "TK {} {}": poll timer `timer` from record `record` on.
std::string poll_payload(uint32_t timer, uint64_t record);
// "HH:MM:SS.hh" of a local time (hundredths truncated), the clock-sync text.
std::string sync_time_text(const LocalDateTime& t);
// "SY {}" with a text from sync_time_text.
std::string sync_payload(std::string_view time_text);

}  // namespace talven
