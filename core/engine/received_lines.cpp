// From a received radio line to stored times, timers and warnings.
#include "engine/received_lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "radio/protocol.h"
#include "base/white_space.h"

namespace talven {

namespace {

using Fields = std::vector<std::string>;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool all_digits(std::string_view s) { return std::all_of(s.begin(), s.end(), is_digit); }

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
        if (v > UINT32_MAX) return std::nullopt;
    }
    return static_cast<uint32_t>(v);
}

std::optional<uint32_t> to_u32(std::optional<int64_t> v) {
    if (!v || *v < 0 || *v > static_cast<int64_t>(UINT32_MAX)) return std::nullopt;
    return static_cast<uint32_t>(*v);
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// Somewhere in the text: a digit, ":", two digits, ":", two digits, ".", a
// digit (a second leading hour digit changes nothing).
bool contains_device_time(std::string_view s) {
    for (size_t i = 0; i + 9 <= s.size(); ++i) {
        if (is_digit(s[i]) && s[i + 1] == ':' && is_digit(s[i + 2]) && is_digit(s[i + 3]) && s[i + 4] == ':' &&
            is_digit(s[i + 5]) && is_digit(s[i + 6]) && s[i + 7] == '.' && is_digit(s[i + 8]))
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

// "3:04:05 PM"
std::string clock_text(const LocalDateTime& t) {
    const int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
    return fmt::format("{}:{:02}:{:02} {}", hour12, t.minute, t.second, t.hour < 12 ? "AM" : "PM");
}

void log_at(Engine& engine, LogLevel level, std::string message) {
    if (engine.logger) engine.logger->log(level, std::move(message));
}

void clear_position(Device& d, Store& store) {
    if (d.lastRecord || d.lastTime || d.lastDay) {
        d.lastRecord.reset();
        d.lastTime.reset();
        d.lastDay.reset();
        store.devices_dirty = true;
    }
}

// The next poll of the timer then asks for record 1.
void clear_position(Engine& engine, uint32_t n) {
    std::lock_guard lock(engine.store_mu);
    if (Device* d = find_device(engine.store, n)) clear_position(*d, engine.store);
}

// Appends timer n with nothing known about it yet, unless it is known.
bool append_if_unknown(Engine& engine, uint32_t n) {
    std::lock_guard lock(engine.store_mu);
    if (find_device(engine.store, n)) return false;
    Device d;
    d.deviceNum = n;
    add_device(engine.store, std::move(d));
    return true;
}

void handle_ack(Engine& engine, std::string_view field0) {
    const auto n = to_u32(parse_leading_int(field0.substr(2)));
    if (!n) return;
    mark_heard(engine, *n);
    discover_device(engine, *n, "AK");
    std::optional<bool> previous;
    {
        auto run = lock_run_state(engine);
        previous = set_caught_up(engine.run.caught_up, *n, true);
    }
    if (previous != true) log_at(engine, LogLevel::Info, fmt::format("Device {} responded with AK (no more records)", *n));
    clear_position(engine, *n);
}

void handle_status(Engine& engine, std::string_view field0) {
    const std::string_view rest = field0.substr(3);
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return;
    const auto parsed = parse_u32_strict(trim_white_space(rest.substr(0, colon)));
    if (!parsed) return;
    const uint32_t n = *parsed;
    const std::string_view text = trim_white_space(rest.substr(colon + 1));
    mark_heard(engine, n);

    if (text == "ID" || (text.size() > 2 && text.substr(0, 2) == "ID" && (text[2] == ' ' || text[2] == '\t'))) {
        const std::string id(trim_white_space(text.substr(2)));
        {
            std::lock_guard lock(engine.store_mu);
            Device entry;
            entry.deviceNum = n;
            entry.deviceID = id;
            if (const Device* old = find_device(engine.store, n)) {
                entry.lastRecord = old->lastRecord;
                entry.lastTime = old->lastTime;
                entry.lastDay = old->lastDay;
            }
            add_device(engine.store, std::move(entry));
        }
        log_at(engine, LogLevel::Info, fmt::format("TX {}: ID {}", n, id));
        notify_changed(engine);
        return;
    }

    const std::string lower = ascii_lower(text);
    if (lower.find("battery") != std::string::npos) {
        discover_device(engine, n, "battery warning");
        const int kind = lower.find("aux") != std::string::npos ? BATTERY_AUX : BATTERY_MAIN;
        const int64_t now = now_ms(engine);
        bool active = false;
        {
            auto run = lock_run_state(engine);
            active = battery_warning_active(engine.run, n, kind, now);
            engine.run.battery_warnings[n][static_cast<size_t>(kind)] = now;
        }
        if (!active) log_at(engine, LogLevel::Warn, fmt::format("Talven #{}: {}", n, text));
        notify_changed(engine);
        return;
    }

    discover_device(engine, n, "TX");
    log_at(engine, LogLevel::Info, fmt::format("Talven #{}: {}", n, text));
}

// Returns false when the line is not a sync acknowledgement after all.
bool handle_sync_ack(Engine& engine, std::string_view field0) {
    const std::string_view rest = field0.substr(3);
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return false;
    const auto parsed = parse_u32_strict(rest.substr(0, colon));
    if (!parsed) return false;
    const uint32_t n = *parsed;
    const std::string_view after = trim_start(rest.substr(colon + 1));
    size_t len = 0;
    while (len < after.size() && (is_digit(after[len]) || after[len] == ':' || after[len] == '.' || after[len] == '-'))
        ++len;
    const std::string_view adjustment = after.substr(0, len);
    if (!valid_adjustment(adjustment)) return false;

    mark_heard(engine, n);
    discover_device(engine, n, "sync ack");
    const int64_t now = now_us(engine);
    const int64_t now_milli = floor_div(now, 1000);
    std::string shown = fmt::format("{} (adjusted {})", clock_text(engine.zone->to_local(now)), adjustment);
    {
        // One hold, so no snapshot sees the timer's new sync time beside the
        // old lastClockSync.
        std::lock_guard lock(engine.store_mu);
        set_sync_time(engine.store, n, std::move(shown), now_milli);
        change_settings_locked(engine.store, [&](Config& c) { c.lastClockSync = now_milli; });
    }
    log_at(engine, LogLevel::Success, fmt::format("Device {} sync confirmed: clock adjusted {}", n, adjustment));
    notify_changed(engine);
    return true;
}

// A changed last record is accepted within a keep-times sync's window when
// it is the record that sync protects and still describes the same pass.
bool accept_restamp(Engine& engine, uint32_t n, uint32_t r, const Fields& f) {
    {
        auto run = lock_run_state(engine);
        auto it = engine.run.sync_pending.find(n);
        if (it == engine.run.sync_pending.end()) return false;
        if (it->second.first < now_ms(engine)) {
            take_sync_pending(engine.run.sync_pending, n);
            return false;
        }
        if (it->second.second != r) return false;
    }
    {
        std::lock_guard lock(engine.store_mu);
        const Record* stored = find_last_acquired(engine.store, n, r);
        if (stored && !(stored->chnlNum == f[4] && stored->recordType == f[5] && stored->enteredBib == f[6]))
            return false;
    }
    {
        auto run = lock_run_state(engine);
        take_sync_pending(engine.run.sync_pending, n);
    }
    std::lock_guard lock(engine.store_mu);
    note_last_record(engine.store, n, r, f[7], now_ms(engine));
    return true;
}

// Stores the time unless its key is known. Only the record the timer's
// position expects next moves the position, stored before or not: a record
// past a hole leaves the position where the re-fetch from record 1 will
// fill the hole, and a re-fetch over stored times still advances.
void store_time(Engine& engine, uint32_t n, uint32_t r, const Fields& f, int64_t micros, bool next_expected) {
    if (append_if_unknown(engine, n))
        log_at(engine, LogLevel::Info, fmt::format("Auto-created device entry for #{} (no TX message received)", n));

    Record record;
    record.deviceNum = n;
    record.recordNum = r;
    record.chnlNum = f[4];
    record.enteredBib = f[6];
    record.microseconds = micros;
    record.acquired = now_us(engine);
    record.recordType = f[5];
    record.status = RecordStatus::Local;
    bool added = false;
    {
        std::lock_guard lock(engine.store_mu);
        added = add_record(engine.store, std::move(record));
        if (next_expected) note_last_record(engine.store, n, r, f[7], now_ms(engine));
    }
    if (added) {
        log_at(engine, LogLevel::Info,
               fmt::format("Stored record: Device {}, Record {}, Bib {}, Time {}", n, r, f[6], f[7]));
        notify_changed(engine);
    }
}

void handle_time_record(Engine& engine, const Fields& f, int64_t micros) {
    const auto r_raw = parse_leading_int(f[1]);
    if (!r_raw || *r_raw == 0) return;
    const auto parsed = to_u32(parse_leading_int(f[0]));
    if (!parsed) return;
    const uint32_t n = *parsed;
    const uint32_t r = to_u32(r_raw).value_or(0);
    mark_heard(engine, n);
    {
        auto run = lock_run_state(engine);
        set_caught_up(engine.run.caught_up, n, false);
    }
    // The timer's position: record number and device time of its last time.
    uint64_t last = 0;
    std::optional<std::string> stored_time;
    {
        std::lock_guard lock(engine.store_mu);
        if (const Device* d = find_device(engine.store, n)) {
            last = d->lastRecord.value_or(0);
            stored_time = d->lastTime;
        }
    }
    const bool next_expected = r == last + 1;

    if (stored_time && r == last) {
        const std::string& last_time = *stored_time;
        if (f[7] == last_time) return;  // the last stored record, re-sent
        if (accept_restamp(engine, n, r, f)) {
            log_at(engine, LogLevel::Info,
                   fmt::format("Device {} re-stamped its records after sync (record {}: {} \u2192 {}); keeping "
                               "original times",
                               n, r, last_time, f[7]));
            return;
        }
        log_at(engine, LogLevel::Warn, fmt::format("Out of sync with device {}, re-fetching from beginning", n));
        clear_position(engine, n);
        return;
    }
    if (last != 0 && !next_expected) {
        log_at(engine, LogLevel::Warn,
               fmt::format("Unexpected record number: {} (expected {}), resetting to start", r, last + 1));
        clear_position(engine, n);
        store_time(engine, n, r, f, micros, false);
        return;
    }
    store_time(engine, n, r, f, micros, next_expected);
}

void dispatch(Engine& engine, std::string_view line) {
    auto parsed = parse_frame(line);
    if (!parsed) {
        log_at(engine, LogLevel::Warn, fmt::format("Failed to parse message: {}", parsed.error().text()));
        return;
    }
    const Fields& f = parsed->fields;
    const std::string_view field0 = f.front();
    if (field0.substr(0, 2) == "TX") {
        if (field0.substr(0, 3) == "TX ") handle_status(engine, field0);
        return;
    }
    if (field0.substr(0, 2) == "AK") {
        handle_ack(engine, field0);
        return;
    }
    if (f.size() == 8 && contains_device_time(f[7])) {
        // The local date at the moment of handling: a time of day received
        // just after midnight belongs to the new day.
        const auto micros =
            device_time_to_micros(f[7], engine.zone->local_date(now_us(engine)), *engine.zone);
        // A time too large to represent is no time record.
        if (micros) {
            handle_time_record(engine, f, *micros);
            return;
        }
    }
    if (field0.substr(0, 3) == "SY-" && handle_sync_ack(engine, field0)) return;
    log_at(engine, LogLevel::Warn, fmt::format("Unknown message format: {}", field0));
}

}  // namespace

void handle_line(Engine& engine, std::string_view line) {
    // Runs on the reader thread: whatever happens, the next line is read.
    try {
        dispatch(engine, line);
    } catch (...) {
    }
}

void mark_heard(Engine& engine, uint32_t n) {
    const int64_t now = now_ms(engine);
    auto run = lock_run_state(engine);
    engine.run.last_heard[n] = now;
}

std::optional<bool> set_caught_up(std::unordered_map<uint32_t, bool>& caught_up, uint32_t n, bool flag) {
    auto [it, inserted] = caught_up.try_emplace(n, flag);
    if (inserted) return std::nullopt;
    return std::exchange(it->second, flag);
}

std::optional<std::pair<int64_t, uint32_t>> take_sync_pending(
    std::unordered_map<uint32_t, std::pair<int64_t, uint32_t>>& sync_pending, uint32_t n) {
    auto it = sync_pending.find(n);
    if (it == sync_pending.end()) return std::nullopt;
    auto entry = it->second;
    sync_pending.erase(it);
    return entry;
}

bool battery_warning_active(const RunState& run, uint32_t n, int kind, int64_t now_ms) {
    if (kind != BATTERY_MAIN && kind != BATTERY_AUX) return false;
    auto it = run.battery_warnings.find(n);
    if (it == run.battery_warnings.end()) return false;
    const auto& at = it->second[static_cast<size_t>(kind)];
    // A report in the future (the clock was set back) counts as active.
    return at && (now_ms <= *at || now_ms - *at < BATTERY_WARNING_MS);
}

void discover_device(Engine& engine, uint32_t n, std::string_view via) {
    if (!append_if_unknown(engine, n)) return;
    log_at(engine, LogLevel::Info, fmt::format("Discovered device #{} (via {})", n, via));
    notify_changed(engine);
}

}  // namespace talven
