// The instant a timer made a time, from everything known of its clocks.
#include "engine/time_instant.h"

#include <algorithm>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "radio/protocol.h"

namespace talven {

namespace {

constexpr int64_t HOUR_US = 3600 * int64_t{1'000'000};

// Unix µs of a Unix ms value; nothing where that does not fit.
std::optional<int64_t> ms_to_us(std::optional<int64_t> ms) {
    int64_t us = 0;
    if (!ms || __builtin_mul_overflow(*ms, int64_t{1000}, &us)) return std::nullopt;
    return us;
}

std::optional<int64_t> plus(int64_t a, int64_t b) {
    int64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

// The time of day at its latest instant not later than `limit_us` on the
// clock of the sync confirmed at `sync_at_ms`: in the offset the zone had
// then; without one, as the zone reads it.
std::optional<int64_t> reading(const DeviceTimeParts& t, std::optional<int64_t> limit_us, const Zone& zone,
                               std::optional<int64_t> sync_at_ms) {
    if (!limit_us) return std::nullopt;
    const auto sync_us = ms_to_us(sync_at_ms);
    if (!sync_us) return latest_in_zone(t, *limit_us, zone);
    return latest_in_offset(t, *limit_us, zone.offset_us(*sync_us));
}

// The offsets the zone had from a year before `now_us` to a little after it.
// They change a few times a year: looked up once an hour per thread, not for
// every line.
const std::vector<int64_t>& offsets_of_the_year(int64_t now_us, const Zone& zone) {
    constexpr int64_t YEAR_US = 370 * 24 * HOUR_US;
    struct Offsets {
        std::string zone;
        int64_t hour = INT64_MIN;
        std::vector<int64_t> offsets;
    };
    thread_local Offsets cached;
    const int64_t hour = floor_div(now_us, HOUR_US);
    if (cached.hour != hour || cached.zone != zone.name()) {
        int64_t from_us = 0, to_us = 0;
        cached.offsets.clear();
        if (!__builtin_mul_overflow(hour, HOUR_US, &from_us) && !__builtin_sub_overflow(from_us, YEAR_US, &from_us) &&
            !__builtin_add_overflow(now_us, HOUR_US + DEVICE_CLOCK_AHEAD_US, &to_us)) {
            cached.offsets = zone.offsets_between(from_us, to_us, MAX_YEAR_OFFSETS);
        }
        cached.zone = zone.name();
        cached.hour = hour;
    }
    return cached.offsets;
}

OtherReadings other_readings(const TimeRecord& t, int64_t received_us, const Zone& zone, int64_t chosen,
                             std::initializer_list<std::optional<int64_t>> clocks) {
    OtherReadings out;
    const auto add = [&](std::optional<int64_t> at) {
        if (!at || *at == chosen || out.count == out.at.size()) return;
        for (size_t i = 0; i < out.count; ++i)
            if (out.at[i] == *at) return;
        out.at[out.count++] = *at;
    };
    add(t.micros);
    for (const auto& at : clocks) add(at);
    const auto limit = plus(received_us, DEVICE_CLOCK_AHEAD_US);
    if (!limit) return out;
    for (const int64_t offset : offsets_of_the_year(received_us, zone)) add(latest_in_offset(t.time, *limit, offset));
    return out;
}

}  // namespace

TimeInstant time_instant(const TimeRecord& t, const Device* timer, int64_t received_us, const Zone& zone) {
    TimeInstant out;
    const std::optional<int64_t> sync_at = timer ? timer->syncAt : std::nullopt;
    const int64_t latest =
        sync_at ? reading(t.time, plus(received_us, DEVICE_CLOCK_AHEAD_US), zone, sync_at).value_or(t.micros) : t.micros;
    out.at = latest;
    std::optional<int64_t> fresh, earlier;
    if (const auto until_us = timer ? ms_to_us(timer->earlierSyncUntil) : std::nullopt) {
        earlier = reading(t.time, plus(*until_us, DEVICE_CLOCK_AHEAD_US), zone, timer->earlierSyncAt);
        const bool had_before = timer->earlierSyncRecord && t.record <= *timer->earlierSyncRecord;
        fresh = reading(t.time, plus(received_us, SYNCED_CLOCK_AHEAD_US), zone, sync_at);
        const auto set_from = plus(*until_us, -SYNC_SET_BEFORE_CONFIRMATION_US);
        if (!had_before && fresh && set_from && *fresh >= *set_from) {
            out.at = *fresh;
        } else if (earlier) {
            out.at = *earlier;
            out.before_resync = !had_before;
        }
    }
    out.others = other_readings(t, received_us, zone, out.at, {latest, fresh, earlier});
    return out;
}

void keep_earlier_sync(Device& d, int64_t at_ms, const Zone& zone) {
    const auto new_us = ms_to_us(at_ms);
    if (!new_us) return;
    const uint32_t had = std::max(d.highestRecord.value_or(0), d.lastRecord.value_or(0));
    if (d.syncAt) {
        const auto old_us = ms_to_us(d.syncAt);
        if (!old_us || zone.offset_us(*old_us) == zone.offset_us(*new_us)) return;
        d.earlierSyncAt = d.syncAt;
        d.earlierSyncUntil = at_ms;
        d.earlierSyncRecord = had;
        return;
    }
    // No sync known (never synced, or switched on since): one kept from
    // before a switch-on stays.
    constexpr int64_t READ_BACK_US = 26 * HOUR_US;
    if (d.earlierSyncUntil || *new_us < INT64_MIN + READ_BACK_US ||
        zone.offsets_between(*new_us - READ_BACK_US, *new_us, 2).size() < 2)
        return;
    d.earlierSyncAt.reset();
    d.earlierSyncUntil = at_ms;
    d.earlierSyncRecord = had;
}

bool forget_earlier_sync(Device& d) {
    if (!d.earlierSyncAt && !d.earlierSyncUntil && !d.earlierSyncRecord) return false;
    d.earlierSyncAt.reset();
    d.earlierSyncUntil.reset();
    d.earlierSyncRecord.reset();
    return true;
}

}  // namespace talven
