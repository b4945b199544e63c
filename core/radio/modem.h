// The radio modem's command mode: after a guard time of silence "+++" is
// answered "OK", then AT commands one by one until "ATCN". Used to read and
// program the modem's network number.
//
// Threads: a dialogue runs on the calling thread (a job of the blocking
// pool) while the Link's reader thread fills Link::reply. The dialogue takes
// the reply lock only to empty reply and for each look, never while it sleeps
// or writes. Link::busy makes dialogues on one Link exclusive (taken by
// atomic exchange); while it is set the reader routes bytes into reply and
// the poll thread writes nothing (its check and write are one step under the
// writer lock).
//
// States of a Link: radio mode -> busy set -> (guard time) -> "+++" answered
// "OK": command mode -> ... -> "ATCN" -> busy cleared. "ATCN" follows every
// escape answered "OK", never a failed escape.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "radio/link.h"
#include "base/result.h"

namespace talven {

using ModemNetwork = uint32_t;

inline constexpr uint32_t GUARD_TIME_MS = 2500;      // silence before the escape
inline constexpr uint32_t ESCAPE_TIMEOUT_MS = 3000;  // wait for the answer to "+++"
inline constexpr uint32_t AT_TIMEOUT_MS = 2000;      // wait for the answer to each command
inline constexpr uint32_t REPLY_POLL_MS = 20;        // between looks into reply

// The waits of a dialogue; tests shorten them.
struct ModemTimings {
    uint32_t guard_ms = GUARD_TIME_MS;
    uint32_t escape_timeout_ms = ESCAPE_TIMEOUT_MS;
    uint32_t at_timeout_ms = AT_TIMEOUT_MS;
    uint32_t poll_ms = REPLY_POLL_MS;
};

// Empties reply, writes `command` and waits up to `timeout_ms` for the first
// complete line (ended by CR or LF) that is neither empty nor a radio frame
// ("{..."). Errors: the write's text, or "no reply from the modem to {}".
Result<std::string> modem_command(Link& link, std::string_view command, uint32_t timeout_ms,
                                  uint32_t poll_ms = REPLY_POLL_MS);

// The network in an answer to "ATHP": hexadecimal ("+" allowed), else the
// hexadecimal digits at its start; nullopt when neither fits 32 bits.
std::optional<ModemNetwork> parse_network_reply(std::string_view reply);

Result<ModemNetwork> read_network(Link& link, const ModemTimings& timings = {});
Result<void> program_network(Link& link, ModemNetwork n, const ModemTimings& timings = {});

}  // namespace talven
