// The clock and time-zone seam. Everything with a time-out, back-off, expiry
// or midnight rule takes a Clock (and a Zone), so tests run on a fake clock
// and in a zone with summer time without sleeping or changing TZ.
//
// Threads: a Clock is called from any thread; implementations are
// thread-safe. A Zone is immutable.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/stop_signal.h"

namespace date {
class time_zone;
}

namespace talven {

class Clock {
public:
    virtual ~Clock() = default;
    // Present UTC time as Unix microseconds, with sub-millisecond resolution.
    virtual int64_t now_us() const = 0;
    // Present UTC time as Unix milliseconds, the part below a ms cut off.
    int64_t now_ms() const;
    // Sleep for `ms`; a fake clock advances its time instead.
    virtual void sleep_ms(int64_t ms) = 0;
    // Waits `ms` unless `stop` is raised first; returns whether it was. The
    // system clock wakes at once on the signal; by default the whole span is
    // slept (a fake clock advances), the signal checked before and after.
    virtual bool wait_ms(int64_t ms, const StopSignal& stop);
    // Microseconds from an arbitrary start that move on at the pace of real
    // time (suspend included) whatever the wall clock is set to, so elapsed
    // time can be told from a clock stepped by hand. Default: now_us().
    virtual int64_t steady_us() const { return now_us(); }
};

// The system clock (a process-wide instance).
std::shared_ptr<Clock> system_clock();

// A local civil date.
struct LocalDate {
    int year = 1970;
    unsigned month = 1;  // 1..12
    unsigned day = 1;    // 1..31
    bool operator==(const LocalDate&) const = default;
};

// Broken-down local time of an instant.
struct LocalDateTime {
    LocalDate date;
    int hour = 0, minute = 0, second = 0;
    int64_t micros = 0;  // 0..999999
};

class Zone {
public:
    // The zone named by TZ when it is set (and known), else the system's.
    static std::shared_ptr<const Zone> local();
    // A zone by its IANA name (e.g. "Europe/Berlin"), or an error text.
    static Result<std::shared_ptr<const Zone>> named(const std::string& name);
    static std::shared_ptr<const Zone> utc();

    // Resolves a local wall time, given as microseconds since the local epoch
    // (1970-01-01 00:00 local), to Unix microseconds: a unique local time
    // gives its instant, an ambiguous (repeated) one the earlier instant, a
    // non-existent (skipped) one is read with the offset in force just before
    // the change, as a clock not yet moved forward reads it.
    int64_t local_to_unix_us(int64_t local_us) const;
    // Unix microseconds to local microseconds since the local epoch.
    int64_t unix_to_local_us(int64_t unix_us) const;
    // The UTC offset in force at an instant, in microseconds east of UTC.
    int64_t offset_us(int64_t unix_us) const { return unix_to_local_us(unix_us) - unix_us; }
    // The distinct offsets in force at some instant of [from_us, to_us], the
    // latest first, at most `max` of them.
    std::vector<int64_t> offsets_between(int64_t from_us, int64_t to_us, size_t max) const;
    LocalDateTime to_local(int64_t unix_us) const;
    LocalDate local_date(int64_t unix_us) const { return to_local(unix_us).date; }

    // Local midnight that starts `date`, as Unix microseconds: nullopt when
    // that midnight does not exist (skipped), the earlier instant when it
    // repeats.
    std::optional<int64_t> midnight_us(const LocalDate& date) const;

    const std::string& name() const { return name_; }

    Zone(const date::time_zone* tz, std::string name) : tz_(tz), name_(std::move(name)) {}

private:
    const date::time_zone* tz_;  // nullptr: UTC
    std::string name_;
};

// Days since 1970-01-01 of a civil date, and back.
int64_t days_from_civil(const LocalDate& d);
LocalDate civil_from_days(int64_t days);

// a / b rounded towards negative infinity.
int64_t floor_div(int64_t a, int64_t b);
// UTC Unix ms as RFC 3339 with three fraction digits and "Z".
std::string rfc3339_utc_ms(int64_t unix_ms);

}  // namespace talven
