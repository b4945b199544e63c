// A Clock for tests: time stands still until a test sets or advances it, and
// sleep_ms advances it instead of sleeping. Setting the time steps the wall
// clock alone; advancing and sleeping also move the steady time. Thread-safe.
#pragma once

#include <atomic>
#include <cstdint>

#include "base/clock.h"

namespace talven::testing {

class FakeClock final : public Clock {
public:
    // 2024-06-01 12:00:00 UTC, a date with summer time in the northern zones.
    static constexpr int64_t DEFAULT_START_US = 1'717'243'200'000'000;

    explicit FakeClock(int64_t start_us = DEFAULT_START_US) : now_(start_us) {}

    int64_t now_us() const override { return now_.load(); }
    void sleep_ms(int64_t ms) override;
    int64_t steady_us() const override { return steady_.load(); }

    void set_now_us(int64_t us) { now_.store(us); }
    void set_now_ms(int64_t ms) { now_.store(ms * 1000); }
    void advance_us(int64_t us) {
        now_.fetch_add(us);
        steady_.fetch_add(us);
    }
    void advance_ms(int64_t ms) { advance_us(ms * 1000); }
    // Total milliseconds passed to sleep_ms so far.
    int64_t slept_ms() const { return slept_ms_.load(); }

private:
    std::atomic<int64_t> now_;
    std::atomic<int64_t> steady_{0};
    std::atomic<int64_t> slept_ms_{0};
};

}  // namespace talven::testing
