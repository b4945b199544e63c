// A received radio line decoded once into what it says: a time record, an
// acknowledgement ("no more records"), a timer's status line, a clock-sync
// confirmation, with their numbers already read; or why it says nothing
// usable. The engine acts on the message and never goes back to the frame.
//
// Threads: stateless, any thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.h"
#include "radio/protocol.h"

namespace talven {

// "{timer}\t{record}\t…\t{channel}\t{type}\t{bib}\t{time of day}"
struct TimeRecord {
    uint32_t timer = 0;
    // 0 when the line's number is negative or beyond 32 bits (a record
    // number of 0 itself is no time record).
    uint32_t record = 0;
    std::string channel;
    std::string record_type;
    std::string bib;
    std::string time_text;  // as received, e.g. "10:00:05.50"
    DeviceTimeParts time;   // time_text read
    int64_t micros = 0;     // its latest instant in the zone by receipt (device_time_near)
};

// "AK {timer}": the timer has no more records.
struct Acknowledgement {
    uint32_t timer = 0;
};

// "TX {timer}: {text}"
struct StatusLine {
    enum class Kind : uint8_t { Identity, Battery, Other };
    uint32_t timer = 0;
    Kind kind = Kind::Other;
    std::string text;      // trimmed
    std::string identity;  // Identity: the text after "ID", trimmed
    bool auxiliary = false;  // Battery: the auxiliary battery
};

// "SY-{timer}: {adjustment}"
struct SyncConfirmation {
    uint32_t timer = 0;
    std::string adjustment;  // "[-]H:MM:SS.F"
};

// A line with no valid frame.
struct BadFrame {
    FrameError error;
};

// A valid frame of no known form; `first_field` is what the log shows.
struct UnknownMessage {
    std::string first_field;
};

// A known form whose numbers cannot be used: dropped without a word.
struct IgnoredLine {};

using ReceivedMessage =
    std::variant<TimeRecord, Acknowledgement, StatusLine, SyncConfirmation, BadFrame, UnknownMessage, IgnoredLine>;

// Decodes one line (CR LF included or not). A time of day is placed at its
// latest instant in `zone` not later than `now_us` plus the tolerance of
// device_time_near (a time made just before midnight and received just
// after it keeps its day).
ReceivedMessage decode_message(std::string_view line, const Zone& zone, int64_t now_us);

}  // namespace talven
