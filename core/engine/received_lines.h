// The handler of lines received from the radio modem, and the small
// RunState operations it is built from.
//
// Threads: handle_line runs on a Link's reader thread ("serial-read {}"),
// one line at a time, in parallel with "poll", "flush", "upload" and the
// commands. It holds at most one Engine lock at a time, each for one short
// step, and never logs or notifies while holding one. The RunState
// operations take no lock: their callers hold run_mu (mark_heard and
// discover_device take their lock themselves).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/engine.h"

namespace talven {

// A battery warning counts as active for this long after its last report.
inline constexpr int64_t BATTERY_WARNING_MS = 90'000;

// Battery warning slots of RunState::battery_warnings.
inline constexpr int BATTERY_MAIN = 0;
inline constexpr int BATTERY_AUX = 1;

// One received line, CR LF included or not, decoded by decode_message. Every
// outcome is a log entry and a change of the Store and RunState; nothing is
// thrown (a failure inside is logged once per kind).
//
// A time record moves the timer's position only when it is the next one
// expected. One below it whose time is already stored is a harmless repeat
// (the timer is marked heard, nothing else changes); one below it with a
// new time, or one beyond a hole, clears the position so the next poll
// fetches the timer's memory from record 1.
//
// A time is stored at the instant time_instant (engine/time_instant.h)
// chooses for it, and a copy stored under another of its readings (by an
// older version, before a re-sync or a switch-on) counts as stored. The sync
// kept in a timer's entry across a re-sync that changed the offset stays
// until the timer shows that it holds no times on the old clock that were
// not had: it re-stamps its memory, answers that it has no record from the
// one asked for on, or numbers its records anew.
void handle_line(Engine& engine, std::string_view line);

// RunState (the caller holds run_mu, except mark_heard).
void mark_heard(Engine& engine, uint32_t n);
std::optional<bool> set_caught_up(std::unordered_map<uint32_t, bool>& caught_up, uint32_t n, bool flag);
std::optional<std::pair<int64_t, uint32_t>> take_sync_pending(
    std::unordered_map<uint32_t, std::pair<int64_t, uint32_t>>& sync_pending, uint32_t n);
// Whether the warning of `kind` (BATTERY_MAIN, BATTERY_AUX) of timer n was
// reported less than BATTERY_WARNING_MS before `now_ms` (a report in the
// future counts as active).
bool battery_warning_active(const RunState& run, uint32_t n, int kind, int64_t now_ms);

// Appends timer n unless known; logs "Discovered device #{} (via {})" and
// notifies when it was new. Takes store_mu itself. (The Store operations
// the handler is built from are in store/store.h.)
void discover_device(Engine& engine, uint32_t n, std::string_view via);

}  // namespace talven
