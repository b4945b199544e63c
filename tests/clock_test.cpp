/*
 * Checks the conversion between dates and day numbers, the zone rules built on it, and the real
 * and fake clocks. Expected instants are fixed Unix seconds, while local times are built by a
 * helper that uses the day conversion, so a fault there can show up in the zone tests as well. The
 * zone cases centre on hours that are skipped or repeated when clocks change. One test alters the
 * process-wide TZ variable and puts it back before it ends.
 */
#include "base/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <thread>
#include <vector>

#include "fake_clock.h"

namespace talven {
namespace {

constexpr int64_t US = 1'000'000;

// Local µs since the local epoch of a wall time.
int64_t wall(int y, unsigned m, unsigned d, int h, int mi, int s = 0) {
    // No zone is applied here. For example, 1970-01-02 01:00 gives (86400 + 3600) * US =
    // 90,000,000,000.
    return (days_from_civil({y, m, d}) * 86400 + h * 3600 + mi * 60 + s) * US;
}

// A missing zone is recorded as a failure, but UTC is returned so that the caller can go on
// without a null pointer.
std::shared_ptr<const Zone> zone(const char* name) {
    auto z = Zone::named(name);
    EXPECT_TRUE(z.ok()) << name;
    return z.ok() ? z.value() : Zone::utc();
}

TEST(CivilDays, KnownDatesAndRoundTrip) {
    const struct {
        LocalDate date;
        int64_t days;
    } cases[] = {
        {{1970, 1, 1}, 0},   {{1969, 12, 31}, -1},     {{2000, 3, 1}, 11017},
        {{2024, 2, 29}, 19782}, {{0, 3, 1}, -719468}, {{-1, 12, 31}, -719529},
        {{9999, 12, 31}, 2932896},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(days_from_civil(c.date), c.days) << c.date.year << "-" << c.date.month << "-" << c.date.day;
        EXPECT_EQ(civil_from_days(c.days), c.date) << c.days;
    }
    // Covers about 2190 years on either side of 1970, so negative years are included; the step of
    // 997 days keeps it short while varying the month and day.
    for (int64_t d = -800000; d <= 800000; d += 997) EXPECT_EQ(days_from_civil(civil_from_days(d)), d);
}

TEST(Zone, NamedAndUnknown) {
    auto berlin = Zone::named("Europe/Berlin");
    ASSERT_TRUE(berlin.ok());
    EXPECT_EQ(berlin.value()->name(), "Europe/Berlin");
    auto bad = Zone::named("Nowhere/Atlantis");
    ASSERT_FALSE(bad.ok());
    EXPECT_NE(bad.error().find("Nowhere/Atlantis"), std::string::npos);
    EXPECT_EQ(Zone::utc()->name(), "UTC");
}

TEST(Zone, LocalWallTimesResolve) {
    auto berlin = zone("Europe/Berlin");
    const struct {
        const char* name;
        int64_t local;
        int64_t unix_s;
    } cases[] = {
        {"winter, UTC+1", wall(2024, 1, 15, 12, 0), 1705316400},
        {"summer, UTC+2", wall(2024, 7, 1, 12, 0), 1719828000},
        {"last moment before the spring gap", wall(2024, 3, 31, 1, 59, 59), 1711846799},
        {"skipped 02:30 is read with the winter offset", wall(2024, 3, 31, 2, 30), 1711848600},
        {"first moment after the gap", wall(2024, 3, 31, 3, 0), 1711846800},
        {"repeated 02:30 takes the earlier (summer) instant", wall(2024, 10, 27, 2, 30), 1729989000},
        {"03:00 after the repeat is unique", wall(2024, 10, 27, 3, 0), 1729994400},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The extra 123 µs must come through unchanged, since an offset only shifts whole seconds.
        // In the skipped case, 02:30 at UTC+1 is 01:30 UTC, half an hour after the change at
        // 1711846800.
        EXPECT_EQ(berlin->local_to_unix_us(c.local + 123), c.unix_s * US + 123);
    }
    EXPECT_EQ(Zone::utc()->local_to_unix_us(wall(2024, 7, 1, 12, 0)), 1719835200 * US);
}

TEST(Zone, ToLocalBreaksDown) {
    auto berlin = zone("Europe/Berlin");
    // The repeated hour shows both instants as 02:30 local.
    for (int64_t unix_s : {1729989000, 1729992600}) {
        // The two instants are 3600 s apart: the first is at UTC+2, the second at UTC+1.
        auto t = berlin->to_local(unix_s * US + 42);
        EXPECT_EQ(t.date, (LocalDate{2024, 10, 27}));
        EXPECT_EQ(t.hour, 2);
        EXPECT_EQ(t.minute, 30);
        EXPECT_EQ(t.second, 0);
        EXPECT_EQ(t.micros, 42);
    }
    // Before 1970 the fraction still counts forward within the second.
    auto t = Zone::utc()->to_local(-1);
    // One microsecond before the epoch is second -1 plus 999999 µs; division rounding towards zero
    // would give second 0 and a negative fraction.
    EXPECT_EQ(t.date, (LocalDate{1969, 12, 31}));
    EXPECT_EQ(t.hour, 23);
    EXPECT_EQ(t.minute, 59);
    EXPECT_EQ(t.second, 59);
    EXPECT_EQ(t.micros, 999999);
    EXPECT_EQ(berlin->local_date(1719784800 * US - 1), (LocalDate{2024, 6, 30}));  // 23:59:59.999999 local
    EXPECT_EQ(berlin->local_date(1719784800 * US), (LocalDate{2024, 7, 1}));
    EXPECT_EQ(berlin->unix_to_local_us(1719784800 * US), wall(2024, 7, 1, 0, 0));
}

TEST(Zone, Midnights) {
    auto berlin = zone("Europe/Berlin");
    // Berlin is at UTC+2 on this date, so its midnight comes 7200 s before the UTC one below.
    EXPECT_EQ(berlin->midnight_us({2024, 7, 1}), 1719784800 * US);
    EXPECT_EQ(Zone::utc()->midnight_us({2024, 7, 1}), 1719792000 * US);
    // Cuba moves its clocks at midnight: in March midnight is skipped, in
    // November it happens twice.
    auto havana = zone("America/Havana");
    // Unlike local_to_unix_us, which still resolves a skipped time, a skipped midnight is reported
    // as absent, so callers must handle an empty result.
    EXPECT_EQ(havana->midnight_us({2024, 3, 10}), std::nullopt);
    EXPECT_EQ(havana->midnight_us({2024, 11, 3}), 1730606400 * US);  // 00:00 at UTC-4, the earlier
    // This is 90000 s after the midnight above, so the day has 25 hours; adding 24 hours to a
    // midnight would miss the next one.
    EXPECT_EQ(havana->midnight_us({2024, 11, 4}), 1730696400 * US);  // 00:00 at UTC-5
    // Dates the zone rules cannot cover have no midnight rather than a wrong one.
    EXPECT_EQ(berlin->midnight_us({2000000000, 1, 1}), std::nullopt);
}

TEST(Zone, LocalFollowsTz) {
    const char* old = std::getenv("TZ");
    // Copied at once, because setenv may invalidate the pointer from getenv. Afterwards old only
    // tells whether TZ was set.
    const std::string saved = old ? old : "";
    // A plain name, one with a leading colon and a full path must all lead to the same zone name.
    for (const char* tz : {"Europe/Berlin", ":Europe/Berlin", "/usr/share/zoneinfo/Europe/Berlin"}) {
        setenv("TZ", tz, 1);
        EXPECT_EQ(Zone::local()->name(), "Europe/Berlin") << tz;
    }
    // An unknown TZ falls back to the system's zone (or UTC); it never fails.
    setenv("TZ", "Nowhere/Atlantis", 1);
    auto fallback = Zone::local();
    ASSERT_NE(fallback, nullptr);
    EXPECT_NE(fallback->name(), "Nowhere/Atlantis");
    if (old) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        // An unset TZ is removed again, not set to empty, because the two select different zones.
        unsetenv("TZ");
    }
}

TEST(SystemClock, ReadsTheRealTime) {
    auto clock = system_clock();
    // Both calls must return the same shared instance.
    EXPECT_EQ(clock, system_clock());
    // time() reads the coarse clock, which may lag a tick behind: bound the
    // reading by the precise wall clock instead.
    const auto wall_seconds = [] {
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<int64_t>(ts.tv_sec);
    };
    const int64_t before = wall_seconds();
    const int64_t us = clock->now_us();
    const int64_t ms = clock->now_ms();
    const int64_t after = wall_seconds();
    EXPECT_GE(us / US, before);
    EXPECT_LE(us / US, after);
    // The milliseconds are read after the microseconds, so they may be later but not earlier.
    EXPECT_GE(ms, us / 1000);
    clock->sleep_ms(0);
    // Zero and negative durations must simply return.
    clock->sleep_ms(-5);
}

TEST(FakeClock, SleepAdvancesAndIsSafeAcrossThreads) {
    testing::FakeClock clock(1000);
    EXPECT_EQ(clock.now_us(), 1000);
    clock.sleep_ms(3);
    EXPECT_EQ(clock.now_us(), 4000);
    EXPECT_EQ(clock.now_ms(), 4);
    clock.set_now_ms(-1);
    EXPECT_EQ(clock.now_ms(), -1);
    clock.set_now_us(-1);
    // -1 µs must give -1 ms; plain integer division would give 0.
    EXPECT_EQ(clock.now_ms(), -1);  // milliseconds are floored, not rounded towards zero

    clock.set_now_us(0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i) clock.sleep_ms(1);
        });
    // All threads must finish before the totals are read. Four threads with 1000 sleeps of 1 ms
    // make 4000, and a lost update would leave less.
    for (auto& th : threads) th.join();
    EXPECT_EQ(clock.now_ms(), 4000);
    // Setting the time does not reset the slept total: 3 ms from the start plus 4000 from the
    // threads.
    EXPECT_EQ(clock.slept_ms(), 4003);
}

}  // namespace
}  // namespace talven
