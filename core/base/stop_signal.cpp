/*
 * Keeps a flag under a mutex; waiters test it as their predicate, so a raise that came first still
 * ends a later wait.
 */
#include "base/stop_signal.h"

#include <chrono>

namespace talven {

void StopSignal::raise() {
    {
        std::lock_guard lock(mu_);
        raised_ = true;
    }
    cv_.notify_all();
}

bool StopSignal::raised() const {
    std::lock_guard lock(mu_);
    return raised_;
}

bool StopSignal::wait_real_ms(int64_t ms) const {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(ms > 0 ? ms : 0), [this] { return raised_; });
}

}  // namespace talven
