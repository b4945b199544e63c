// System clock and IANA zones on top of the date/tz library (system tzdata).
#include "base/clock.h"

#include <date/tz.h>
#include <fmt/format.h>
#include <time.h>

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <thread>

namespace talven {

namespace {

constexpr int64_t US_PER_SECOND = 1'000'000;
constexpr int64_t US_PER_DAY = 86'400 * US_PER_SECOND;
// The zone rules are only consulted within years 1..9999; outside them a time
// is taken as UTC rather than pushing the library beyond its range.
constexpr int64_t MIN_ZONED_US = -62'135'596'800LL * US_PER_SECOND;  // 0001-01-01
constexpr int64_t MAX_ZONED_US = 253'402'300'799LL * US_PER_SECOND;  // 9999-12-31 23:59:59

class SystemClock final : public Clock {
public:
    int64_t now_us() const override {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        // tv_nsec is never negative, so the part below a microsecond is cut towards the earlier
        // time.
        return static_cast<int64_t>(ts.tv_sec) * US_PER_SECOND + ts.tv_nsec / 1000;
    }
    void sleep_ms(int64_t ms) override {
        if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
    bool wait_ms(int64_t ms, const StopSignal& stop) override { return stop.wait_real_ms(ms); }
    int64_t steady_us() const override {
        timespec ts{};
        // CLOCK_BOOTTIME keeps counting while the machine is suspended, which CLOCK_MONOTONIC does
        // not on Linux, and setting the wall clock does not move it.
        clock_gettime(CLOCK_BOOTTIME, &ts);
        return static_cast<int64_t>(ts.tv_sec) * US_PER_SECOND + ts.tv_nsec / 1000;
    }
};

const date::time_zone* find_zone(std::string_view name) {
    try {
        // Throws for an unknown name or when the zone database cannot be loaded; both become
        // nullptr, so callers only test a pointer.
        return date::locate_zone(name);
    } catch (...) {
        return nullptr;
    }
}

// TZ may be ":Area/City" or a path into the zoneinfo folder.
std::string zone_name_from_tz(std::string_view tz) {
    // The colon goes first, or the folder prefixes below would not match:
    // ":/usr/share/zoneinfo/Europe/Berlin" becomes "Europe/Berlin". A text with neither is
    // returned unchanged.
    if (!tz.empty() && tz.front() == ':') tz.remove_prefix(1);
    for (std::string_view prefix : {"/usr/share/zoneinfo/", "/usr/lib/zoneinfo/", "/usr/share/lib/zoneinfo/"}) {
        if (tz.substr(0, prefix.size()) == prefix) {
            tz.remove_prefix(prefix.size());
            break;
        }
    }
    return std::string(tz);
}

}  // namespace

int64_t Clock::now_ms() const { return floor_div(now_us(), 1000); }

bool Clock::wait_ms(int64_t ms, const StopSignal& stop) {
    if (stop.raised()) return true;
    sleep_ms(ms);
    return stop.raised();
}

std::shared_ptr<Clock> system_clock() {
    static const std::shared_ptr<Clock> clock = std::make_shared<SystemClock>();
    return clock;
}

std::shared_ptr<const Zone> Zone::utc() {
    // The null zone pointer marks UTC: the conversions return their input at once, without the
    // zone database.
    static const std::shared_ptr<const Zone> zone = std::make_shared<const Zone>(nullptr, "UTC");
    return zone;
}

std::shared_ptr<const Zone> Zone::local() {
    // date::current_zone() reads /etc/localtime only, so TZ is looked at first.
    if (const char* tz = std::getenv("TZ")) {
        std::string name = zone_name_from_tz(tz);
        if (!name.empty()) {
            if (const date::time_zone* z = find_zone(name)) return std::make_shared<const Zone>(z, name);
        }
    }
    // current_zone() throws when the system's zone cannot be determined; the exception is
    // swallowed so that local() falls back to UTC.
    try {
        const date::time_zone* z = date::current_zone();
        if (z != nullptr) return std::make_shared<const Zone>(z, std::string(z->name()));
    } catch (...) {
    }
    return utc();
}

Result<std::shared_ptr<const Zone>> Zone::named(const std::string& name) {
    const date::time_zone* z = find_zone(name);
    if (z == nullptr) return fail("unknown time zone " + name);
    return std::shared_ptr<const Zone>(std::make_shared<const Zone>(z, name));
}

int64_t Zone::local_to_unix_us(int64_t local_us) const {
    if (tz_ == nullptr || local_us < MIN_ZONED_US || local_us > MAX_ZONED_US) return local_us;
    using namespace std::chrono;
    const date::local_seconds lt{seconds(floor_div(local_us, US_PER_SECOND))};
    const date::local_info info = tz_->get_info(lt);
    switch (info.result) {
        case date::local_info::unique:
        case date::local_info::ambiguous:  // `first` is the earlier instant
        case date::local_info::nonexistent:  // `first` ends at the change
            // In Berlin, 02:30 on 31 March 2024 is skipped: `first` has +1 h, giving 01:30 UTC,
            // which reads 03:30 when converted back. 02:30 on 27 October 2024 occurs twice:
            // `first` has +2 h, giving 00:30 UTC.
            return local_us - duration_cast<microseconds>(info.first.offset).count();
        default:
            return local_us;
    }
}

int64_t Zone::unix_to_local_us(int64_t unix_us) const {
    if (tz_ == nullptr || unix_us < MIN_ZONED_US || unix_us > MAX_ZONED_US) return unix_us;
    using namespace std::chrono;
    // Rounded down, since -500000 us lies in second -1; plain division would look up second 0 and
    // could pick the wrong side of a change.
    const date::sys_seconds st{seconds(floor_div(unix_us, US_PER_SECOND))};
    const date::sys_info info = tz_->get_info(st);
    return unix_us + duration_cast<microseconds>(info.offset).count();
}

std::vector<int64_t> Zone::offsets_between(int64_t from_us, int64_t to_us, size_t max) const {
    std::vector<int64_t> out;
    int64_t at_us = std::clamp(to_us, MIN_ZONED_US, MAX_ZONED_US);
    from_us = std::max(from_us, MIN_ZONED_US);
    if (tz_ == nullptr || at_us < from_us) {
        // The 0 agrees with the conversions, which leave times unchanged in UTC and past the
        // range. A reversed interval or a `max` of 0 adds nothing here.
        if (max > 0 && from_us <= to_us) out.push_back(0);
        return out;
    }
    using namespace std::chrono;
    // From the latest period back, one library call per period.
    while (out.size() < max) {
        const date::sys_info info = tz_->get_info(date::sys_seconds{seconds(floor_div(at_us, US_PER_SECOND))});
        const int64_t offset = duration_cast<microseconds>(info.offset).count();
        // A repeated offset does not count towards `max`: Berlin over the whole of 2024 gives +1
        // h, then +2 h, as January's offset is already there.
        if (std::find(out.begin(), out.end(), offset) == out.end()) out.push_back(offset);
        const int64_t begin_us = duration_cast<microseconds>(info.begin.time_since_epoch()).count();
        if (begin_us <= from_us) break;
        // One microsecond before this period lies in the period before it, so each pass moves
        // further back until a period covers from_us.
        at_us = begin_us - 1;
    }
    return out;
}

LocalDateTime Zone::to_local(int64_t unix_us) const {
    const int64_t local_us = unix_to_local_us(unix_us);
    // Rounding down keeps in_day within 0..US_PER_DAY - 1 before 1970 too: local_us -1 gives day
    // -1 and 86399999999, which is 1969-12-31 23:59:59.999999.
    const int64_t days = floor_div(local_us, US_PER_DAY);
    const int64_t in_day = local_us - days * US_PER_DAY;
    LocalDateTime out;
    out.date = civil_from_days(days);
    const int64_t secs = in_day / US_PER_SECOND;
    out.hour = static_cast<int>(secs / 3600);
    out.minute = static_cast<int>(secs / 60 % 60);
    out.second = static_cast<int>(secs % 60);
    out.micros = in_day % US_PER_SECOND;
    return out;
}

std::optional<int64_t> Zone::midnight_us(const LocalDate& d) const {
    const int64_t days = days_from_civil(d);
    // Checked before the UTC case, so a date outside years 1..9999 has no midnight in any zone,
    // although the conversions treat such times as UTC.
    if (days < MIN_ZONED_US / US_PER_DAY || days > MAX_ZONED_US / US_PER_DAY) return std::nullopt;
    const int64_t local_us = days * US_PER_DAY;
    if (tz_ == nullptr) return local_us;
    using namespace std::chrono;
    const date::local_info info = tz_->get_info(date::local_seconds{seconds(local_us / US_PER_SECOND)});
    if (info.result == date::local_info::nonexistent) return std::nullopt;
    return local_us - duration_cast<microseconds>(info.first.offset).count();
}

// Proleptic Gregorian calendar, after Howard Hinnant's civil-date algorithms.
int64_t days_from_civil(const LocalDate& d) {
    const int64_t m = d.month;
    // Years are counted from March, so a leap day comes last in its year and shifts no other
    // month; January and February belong to the year before.
    const int64_t y = static_cast<int64_t>(d.year) - (m <= 2 ? 1 : 0);
    const int64_t era = floor_div(y, 400);
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + static_cast<int64_t>(d.day) - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // 1970-01-01 gives y 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 is
    // 719468, so the result is 0.
    return era * 146097 + doe - 719468;
}

LocalDate civil_from_days(int64_t days) {
    const int64_t z = days + 719468;
    const int64_t era = floor_div(z, 146097);
    const int64_t doe = z - era * 146097;
    // Leap days are taken out before dividing by 365. The last term matters only on the final day
    // of an era: doe 146096 gives 399, and without it would give 400.
    const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const int64_t mp = (5 * doy + 2) / 153;
    const int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const int64_t y = yoe + era * 400 + (m <= 2 ? 1 : 0);
    return LocalDate{static_cast<int>(y), static_cast<unsigned>(m), static_cast<unsigned>(d)};
}

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    // C++ division cuts towards zero, so a negative quotient with a remainder is one too high: -7
    // / 2 gives -3, lowered to -4. `b` must not be 0.
    if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
    return q;
}

std::string rfc3339_utc_ms(int64_t unix_ms) {
    constexpr int64_t MS_PER_DAY = 86'400'000;
    const int64_t days = floor_div(unix_ms, MS_PER_DAY);
    const int64_t ms = unix_ms - days * MS_PER_DAY;
    const LocalDate d = civil_from_days(days);
    return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", d.year, d.month, d.day, ms / 3'600'000,
                       ms / 60'000 % 60, ms / 1000 % 60, ms % 1000);
}

}  // namespace talven
