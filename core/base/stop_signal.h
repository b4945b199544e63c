// A one-way signal that ends waits at once when it is raised: the Engine's
// shutdown, waited on by its worker threads between passes.
//
// Threads: any thread may raise it or wait on it; its lock is a leaf.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>

namespace talven {

class StopSignal {
public:
    void raise();
    bool raised() const;
    // Waits in real time up to `ms`; returns whether the signal was raised.
    bool wait_real_ms(int64_t ms) const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool raised_ = false;
};

}  // namespace talven
