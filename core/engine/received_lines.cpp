// From a received radio line to stored times, timers and warnings.
#include "engine/received_lines.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "engine/time_instant.h"
#include "engine/upload_worker.h"
#include "radio/received_message.h"

namespace talven {

namespace {

// "3:04:05 PM"
std::string clock_text(const LocalDateTime& t) {
    const int hour12 = t.hour % 12 == 0 ? 12 : t.hour % 12;
    return fmt::format("{}:{:02}:{:02} {}", hour12, t.minute, t.second, t.hour < 12 ? "AM" : "PM");
}


void clear_position(Device& d, Store& store) {
    if (d.lastRecord || d.lastTime || d.lastDay) {
        d.lastRecord.reset();
        d.lastTime.reset();
        d.lastDay.reset();
        store.devices_dirty = true;
    }
}

// The timer numbers its records afresh from record `from` (none: from the
// next one it makes): the highest had is counted again from there, and its
// new numbers keep no rule of a sync before a re-sync, so that sync goes.
// The caller holds store_mu.
void number_afresh(Device& d, Store& store, std::optional<uint32_t> from) {
    const bool forgot = forget_earlier_sync(d);
    if (forgot || d.highestRecord != from) store.devices_dirty = true;
    d.highestRecord = from;
}

// A changed last record: the next poll of the timer asks for record 1. The
// timer re-stamped its memory on its present clock or numbers it afresh, so
// it holds no times on a clock before a re-sync that were not had, and the
// sync kept to read them goes.
void clear_position(Engine& engine, uint32_t n) {
    std::lock_guard lock(engine.store_mu);
    if (Device* d = find_device(engine.store, n)) {
        clear_position(*d, engine.store);
        if (forget_earlier_sync(*d)) engine.store.devices_dirty = true;
    }
}

// Whether `had`, stored as record r of the timer, is the pass that the
// timer sent again as `t`: the same bib, channel and type, at one of its
// readings or a whole number of days from one (a copy of another day).
bool same_pass(const Record& had, const TimeRecord& t, const TimeInstant& made) {
    if (had.enteredBib != t.bib || had.chnlNum != t.channel || had.recordType != t.record_type) return false;
    constexpr int64_t DAY_US = 86'400'000'000;
    const auto days_from = [&](int64_t at) {
        int64_t apart = 0;
        return !__builtin_sub_overflow(had.microseconds, at, &apart) && apart % DAY_US == 0;
    };
    if (days_from(made.at)) return true;
    for (size_t i = 0; i < made.others.count; ++i)
        if (days_from(made.others.at[i])) return true;
    return false;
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

void handle_ack(Engine& engine, const Acknowledgement& ack) {
    const uint32_t n = ack.timer;
    mark_heard(engine, n);
    discover_device(engine, n, "AK");
    std::optional<bool> previous;
    {
        auto run = lock_run_state(engine);
        previous = set_caught_up(engine.run.caught_up, n, true);
    }
    if (previous != true) log_to(engine.logger, LogLevel::Info, fmt::format("Device {} responded with AK (no more records)", n));
    // It holds no record from the one asked for on: what it makes next is
    // numbered from 1. The next poll asks for record 1.
    std::lock_guard lock(engine.store_mu);
    if (Device* d = find_device(engine.store, n)) {
        clear_position(*d, engine.store);
        number_afresh(*d, engine.store, std::nullopt);
    }
}

void handle_status(Engine& engine, const StatusLine& status) {
    const uint32_t n = status.timer;
    mark_heard(engine, n);

    switch (status.kind) {
        case StatusLine::Kind::Identity: {
            {
                std::lock_guard lock(engine.store_mu);
                Device entry;
                entry.deviceNum = n;
                entry.deviceID = status.identity;
                if (const Device* old = find_device(engine.store, n)) {
                    entry.lastRecord = old->lastRecord;
                    entry.lastTime = old->lastTime;
                    entry.lastDay = old->lastDay;
                    // The times in its memory keep the clocks they were made on.
                    entry.highestRecord = old->highestRecord;
                    entry.earlierSyncAt = old->earlierSyncAt;
                    entry.earlierSyncUntil = old->earlierSyncUntil;
                    entry.earlierSyncRecord = old->earlierSyncRecord;
                }
                add_device(engine.store, std::move(entry));
            }
            log_to(engine.logger, LogLevel::Info, fmt::format("TX {}: ID {}", n, status.identity));
            notify_changed(engine);
            return;
        }
        case StatusLine::Kind::Battery: {
            discover_device(engine, n, "battery warning");
            const int kind = status.auxiliary ? BATTERY_AUX : BATTERY_MAIN;
            const int64_t now = now_ms(engine);
            bool active = false;
            {
                auto run = lock_run_state(engine);
                active = battery_warning_active(engine.run, n, kind, now);
                engine.run.battery_warnings[n][static_cast<size_t>(kind)] = now;
            }
            if (!active) log_to(engine.logger, LogLevel::Warn, fmt::format("Talven #{}: {}", n, status.text));
            notify_changed(engine);
            return;
        }
        case StatusLine::Kind::Other:
            discover_device(engine, n, "TX");
            log_to(engine.logger, LogLevel::Info, fmt::format("Talven #{}: {}", n, status.text));
            return;
    }
}

void handle_sync_confirmation(Engine& engine, const SyncConfirmation& sync) {
    const uint32_t n = sync.timer;
    mark_heard(engine, n);
    discover_device(engine, n, "sync ack");
    const int64_t now = now_us(engine);
    const int64_t now_milli = floor_div(now, 1000);
    std::string shown = fmt::format("{} (adjusted {})", clock_text(engine.zone->to_local(now)), sync.adjustment);
    {
        // One hold, so no snapshot sees the timer's new sync time beside the
        // old lastClockSync.
        std::lock_guard lock(engine.store_mu);
        if (Device* d = find_device(engine.store, n)) keep_earlier_sync(*d, now_milli, *engine.zone);
        set_sync_time(engine.store, n, std::move(shown), now_milli);
        change_settings_locked(engine.store, [&](Config& c) { c.lastClockSync = now_milli; });
    }
    log_to(engine.logger, LogLevel::Success,
           fmt::format("Device {} sync confirmed: clock adjusted {}", n, sync.adjustment));
    notify_changed(engine);
}

// A changed last record is accepted within a keep-times sync's window when
// it is the record that sync protects and still describes the same pass.
bool accept_restamp(Engine& engine, const TimeRecord& t) {
    const uint32_t n = t.timer;
    const uint32_t r = t.record;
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
        if (stored && !(stored->chnlNum == t.channel && stored->recordType == t.record_type && stored->enteredBib == t.bib))
            return false;
    }
    {
        auto run = lock_run_state(engine);
        take_sync_pending(engine.run.sync_pending, n);
    }
    std::lock_guard lock(engine.store_mu);
    note_last_record(engine.store, n, r, t.time_text, now_ms(engine));
    if (Device* d = find_device(engine.store, n); d && forget_earlier_sync(*d)) engine.store.devices_dirty = true;
    return true;
}

// Whether a copy of the time is stored under another of its readings
// (TimeInstant::others): as the same record of the timer, or as a purged time's
// key. Another time of the timer with the same bib an offset's difference
// away has another record number, and a purged key lies before today.
// The caller holds store_mu.
bool stored_as_other(Engine& engine, const TimeRecord& t, const OtherReadings& others, int64_t now) {
    if (others.count == 0) return false;
    const Record* same = find_last_acquired(engine.store, t.timer, t.record);
    std::optional<int64_t> cutoff;
    for (size_t i = 0; i < others.count; ++i) {
        const int64_t at = others.at[i];
        if (same && same->microseconds == at && same->enteredBib == t.bib) return true;
        if (!engine.store.record_keys.contains(RecordKey{t.timer, at, t.bib})) continue;
        if (!cutoff) cutoff = purge_cutoff_us(*engine.zone, now);
        if (at < *cutoff) return true;
    }
    return false;
}

// Stores the time unless its key is known. Only the record the timer's
// position expects next moves the position, stored before or not: a record
// past a hole leaves the position before the hole, so the next poll has the
// timer send it again, and a re-fetch over stored times still advances.
void store_time(Engine& engine, const TimeRecord& t, const TimeInstant& made, int64_t now, bool next_expected) {
    const uint32_t n = t.timer;
    const uint32_t r = t.record;
    if (append_if_unknown(engine, n))
        log_to(engine.logger, LogLevel::Info, fmt::format("Auto-created device entry for #{} (no TX message received)", n));

    Record record;
    record.deviceNum = n;
    record.recordNum = r;
    record.chnlNum = t.channel;
    record.enteredBib = t.bib;
    record.microseconds = made.at;
    record.acquired = now_us(engine);
    record.recordType = t.record_type;
    record.status = RecordStatus::Local;
    bool added = false;
    {
        std::lock_guard lock(engine.store_mu);
        added = !stored_as_other(engine, t, made.others, now) && add_record(engine.store, std::move(record));
        if (next_expected) note_last_record(engine.store, n, r, t.time_text, now_ms(engine));
        if (Device* d = find_device(engine.store, n)) {
            if (d->highestRecord.value_or(0) < r) {
                d->highestRecord = r;
                engine.store.devices_dirty = true;
            }
            // Made before the re-sync: so were the records numbered below it.
            if (made.before_resync && d->earlierSyncUntil && d->earlierSyncRecord.value_or(0) < r) {
                d->earlierSyncRecord = r;
                engine.store.devices_dirty = true;
            }
        }
    }
    if (added) {
        log_to(engine.logger, LogLevel::Info,
               fmt::format("Stored record: Device {}, Record {}, Bib {}, Time {}", n, r, t.bib, t.time_text));
        notify_changed(engine);
    }
}

void handle_time_record(Engine& engine, const TimeRecord& t, int64_t now) {
    const uint32_t n = t.timer;
    const uint32_t r = t.record;
    mark_heard(engine, n);
    // The timer's position: record number and device time of its last time.
    uint64_t last = 0;
    std::optional<std::string> stored_time;
    bool repeat = false;
    // The instant the timer made it, as far as known before its entry is read.
    TimeInstant made = time_instant(t, nullptr, now, *engine.zone);
    // The position only moves in order, so a record below it was received
    // before. Unknown and of an earlier local day, it was purged after its
    // upload, not renumbered: a renumbered timer shows at the position itself.
    // Judged only for such a record, not for every line.
    const auto earlier_day = [&] {
        const Zone& zone = *engine.zone;
        return days_from_civil(zone.local_date(made.at)) < days_from_civil(zone.local_date(now));
    };
    {
        std::lock_guard lock(engine.store_mu);
        if (Device* d = find_device(engine.store, n)) {
            last = d->lastRecord.value_or(0);
            stored_time = d->lastTime;
            made = time_instant(t, d, now, *engine.zone);
            // With no position every record is taken; one at or below the
            // highest had whose stored copy is another pass shows that the
            // timer numbers afresh.
            if (last == 0 && d->highestRecord && r <= *d->highestRecord) {
                const Record* had = find_last_acquired(engine.store, n, r);
                if (had && !same_pass(*had, t, made)) {
                    number_afresh(*d, engine.store, r);
                    made = time_instant(t, d, now, *engine.zone);
                }
            }
        }
        // An earlier record whose time is already stored: the timer re-sent
        // it because the next poll went out while its answer was still on the
        // air. (Its last record itself is compared by its time text below.)
        if (last != 0 && r < last + 1 && !(stored_time && r == last)) {
            repeat = engine.store.record_keys.contains(RecordKey{n, made.at, t.bib}) ||
                     stored_as_other(engine, t, made.others, now) || earlier_day();
        }
    }
    if (repeat) return;
    const bool next_expected = r == last + 1;
    {
        auto run = lock_run_state(engine);
        set_caught_up(engine.run.caught_up, n, false);
        if (next_expected) engine.run.gap_logged.erase(n);
    }

    if (stored_time && r == last) {
        const std::string& last_time = *stored_time;
        if (t.time_text == last_time) return;  // the last stored record, re-sent
        if (accept_restamp(engine, t)) {
            log_to(engine.logger, LogLevel::Info,
                   fmt::format("Device {} re-stamped its records after sync (record {}: {} \u2192 {}); keeping "
                               "original times",
                               n, r, last_time, t.time_text));
            return;
        }
        log_to(engine.logger, LogLevel::Warn, fmt::format("Out of sync with device {}, re-fetching from beginning", n));
        clear_position(engine, n);
        return;
    }
    if (last != 0 && r > last + 1) {
        // Past a hole: the time is kept and the position stays at the last
        // record received in order; the next poll asks from there and the
        // timer sends the missing records again.
        bool first_of_gap = false;
        {
            auto run = lock_run_state(engine);
            first_of_gap = std::exchange(engine.run.gap_logged[n], last + 1) != last + 1;
        }
        if (first_of_gap)
            log_to(engine.logger, LogLevel::Warn,
                   fmt::format("Unexpected record number: {} (expected {}), fetching the missing records again", r,
                               last + 1));
        store_time(engine, t, made, now, false);
        return;
    }
    if (last != 0 && !next_expected) {
        // A lower number with a new time: the timer numbers again from 1.
        log_to(engine.logger, LogLevel::Warn,
               fmt::format("Unexpected record number: {} (expected {}), resetting to start", r, last + 1));
        {
            std::lock_guard lock(engine.store_mu);
            if (Device* d = find_device(engine.store, n)) {
                clear_position(*d, engine.store);
                number_afresh(*d, engine.store, r);
                made = time_instant(t, d, now, *engine.zone);
            }
        }
        store_time(engine, t, made, now, false);
        return;
    }
    store_time(engine, t, made, now, next_expected);
}

void act(Engine& engine, const ReceivedMessage& message, int64_t now) {
    if (const auto* t = std::get_if<TimeRecord>(&message)) {
        handle_time_record(engine, *t, now);
    } else if (const auto* ack = std::get_if<Acknowledgement>(&message)) {
        handle_ack(engine, *ack);
    } else if (const auto* status = std::get_if<StatusLine>(&message)) {
        handle_status(engine, *status);
    } else if (const auto* sync = std::get_if<SyncConfirmation>(&message)) {
        handle_sync_confirmation(engine, *sync);
    } else if (const auto* bad = std::get_if<BadFrame>(&message)) {
        log_to(engine.logger, LogLevel::Warn, fmt::format("Failed to parse message: {}", bad->error.text()));
    } else if (const auto* unknown = std::get_if<UnknownMessage>(&message)) {
        log_to(engine.logger, LogLevel::Warn, fmt::format("Unknown message format: {}", unknown->first_field));
    }
}

}  // namespace

void handle_line(Engine& engine, std::string_view line) {
    // Runs on the reader thread: whatever happens, the next line is read.
    run_logging_failure(engine, "Failed to handle a received line",
                        [&] {
                            const int64_t now = now_us(engine);
                            act(engine, decode_message(line, *engine.zone, now), now);
                        });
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
    log_to(engine.logger, LogLevel::Info, fmt::format("Discovered device #{} (via {})", n, via));
    notify_changed(engine);
}

}  // namespace talven
