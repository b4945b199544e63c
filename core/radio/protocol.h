// Radio frames: "{" payload "}" + four hex digits of CRC-16/ARC over the
// payload + CR LF. Building, sending and parsing them, the two payloads this
// program sends, and the timers' time-of-day text.
//
// Threads: everything here is stateless and may be called from any thread;
// nothing takes a lock except the Link's writer lock inside send_frame.
#pragma once

#include <array>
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

// A timer's time of day at the latest instant that is not later than
// `now_us` plus DEVICE_CLOCK_AHEAD_US: a time made before local midnight and
// received after it keeps its day, and one from a timer a little ahead,
// received just before midnight, belongs to the new day. Resolved in `zone`
// as device_time_to_micros resolves it; nullopt where that refuses the text.
std::optional<int64_t> device_time_near(std::string_view text, int64_t now_us, const Zone& zone);

// A timer's time of day read in a fixed UTC offset (microseconds east of
// UTC) at its latest instant not later than `now_us` plus
// DEVICE_CLOCK_AHEAD_US. A fixed offset has no skipped or repeated hour, so
// every wall time names one instant. nullopt where device_time_near refuses
// the text.
std::optional<int64_t> device_time_near_in_offset(std::string_view text, int64_t now_us, int64_t offset_us);

// The instant a timer meant by a time of day it sent. Its clock knows
// nothing of summer time and keeps the offset it was set in until it is
// synced again: with its last sync known (`sync_at_ms`, Unix ms) the text is
// read in the zone's offset at that sync; without one (never synced, or
// switched on since) as device_time_near reads it.
std::optional<int64_t> timer_time_near(std::string_view text, int64_t now_us, const Zone& zone,
                                       std::optional<int64_t> sync_at_ms);

// The other instants a copy of the same time may already be stored under:
// its reading in the zone (device_time_near, as older versions stored every
// time), and its reading in each other offset the zone had within the last
// year (a timer synced in it whose sync was redone or cleared since).
// `meant` and repeats are left out.
inline constexpr size_t MAX_OTHER_READINGS = 4;
struct OtherReadings {
    std::array<int64_t, MAX_OTHER_READINGS> at{};
    size_t count = 0;
};
OtherReadings other_readings(std::string_view text, int64_t now_us, const Zone& zone, int64_t zone_reading,
                             int64_t meant);

// "TK {} {}": poll timer `timer` from record `record` on.
std::string poll_payload(uint32_t timer, uint64_t record);
// "HH:MM:SS.hh" of a local time (hundredths truncated), the clock-sync text.
std::string sync_time_text(const LocalDateTime& t);
// "SY {}" with a text from sync_time_text.
std::string sync_payload(std::string_view time_text);

}  // namespace talven
