#include "fake_clock.h"

#include <thread>

namespace talven::testing {

void FakeClock::sleep_ms(int64_t ms) {
    if (ms > 0) {
        advance_ms(ms);
        slept_ms_.fetch_add(ms);
    }
    // Let other threads run, as a real sleep would, so polling loops on a fake
    // clock do not starve the threads they wait for.
    std::this_thread::yield();
}

}  // namespace talven::testing
