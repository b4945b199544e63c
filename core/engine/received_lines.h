// The handler of lines received from the radio modem, and the small
// operations on the Store and the RunState it is built from.
//
// Threads: handle_line runs on a Link's reader thread ("serial-read {}"),
// one line at a time, in parallel with "poll", "flush", "upload" and the
// commands. It holds at most one Engine lock at a time, each for one short
// step, and never logs or notifies while holding one. The Store and
// RunState operations take no lock: their callers hold store_mu or run_mu
// (mark_heard and discover_device take their lock themselves).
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

// One received line, CR LF included or not. Every outcome is a log entry
// and a change of the Store and RunState; nothing is thrown.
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

// Store (the caller holds store_mu, except discover_device).
// Replaces the first entry with the same deviceNum, or appends.
void add_device(Store& store, Device device);
// Returns whether the time was new (its RecordKey not yet stored).
bool add_record(Store& store, Record record);
// Positions timer n at record r with device time `time`; lastDay is `now_ms`.
void note_last_record(Store& store, uint32_t n, uint32_t r, const std::string& time, int64_t now_ms);
void set_sync_time(Store& store, uint32_t n, std::string text, int64_t now_ms);
// Appends timer n unless known; logs "Discovered device #{} (via {})" and
// notifies when it was new. Takes store_mu itself.
void discover_device(Engine& engine, uint32_t n, std::string_view via);
// An independent copy of a timer's entry, read under the caller's store lock
// (the snapshot shows each timer through it).
Device device_view(const Device& device);

// The first entry of timer n, or nullptr.
Device* find_device(Store& store, uint32_t n);

// The stored record of timer n with record number r and the greatest
// `acquired` (the later one of equals), or nullptr. Uses the Store's record
// index, rebuilt here when it no longer matches `records`.
const Record* find_last_acquired(Store& store, uint32_t n, uint32_t r);

// Drops the record index; whoever removes or reorders Store::records calls
// this (appends go through add_record, which keeps the index).
void invalidate_record_index(Store& store);

// UTC Unix ms as RFC 3339 with three fraction digits and "Z".
std::string rfc3339_utc_ms(int64_t unix_ms);

}  // namespace talven
