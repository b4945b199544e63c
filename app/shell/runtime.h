// The async runtime: a few worker threads for command tasks, a blocking-job
// pool for port, modem, network and install work, and a timer for sleeps.
//
// Tasks are plain callbacks: a task that needs blocking work hands it to
// run_blocking together with what to do with the result, and returns, so it
// occupies no worker while the job runs. async_sleep arms the timer instead
// of parking any thread; every sleep ends at once when the runtime stops.
//
// Threads: "rt-worker" (WORKERS of them) run tasks; "rt-blocking" threads
// are started on demand up to a cap and end after BLOCKING_IDLE without work;
// "rt-timer" fires sleeps. A pool thread that ends is joined by the next
// post or by stop(). Every entry function catches everything. All
// members may be called from any thread. Locks are leaves and no callback
// runs under one.
//
// Lifecycle: stop() (or the destructor) ends the sleeps (their callbacks get
// false), drops queued tasks and jobs (a dropped Responder still answers),
// waits for running ones and joins every thread. Nothing can be started
// after it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/result.h"

namespace talven {

inline constexpr const char* BLOCKING_PANIC_TEXT = "blocking task panicked";
inline constexpr const char* RUNTIME_STOPPED_TEXT = "the program is shutting down";

class Runtime {
public:
    struct Options {
        size_t workers = 3;
        size_t max_blocking_threads = 32;
        std::chrono::milliseconds blocking_idle{10000};
    };

    Runtime() : Runtime(Options{}) {}
    explicit Runtime(Options options);
    ~Runtime();
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // Runs `task` on a worker; false (and the task dropped) once stopped.
    bool spawn(std::function<void()> task);

    // Runs `job` on a blocking-pool thread, then `then` with its result on
    // that same thread. A job that throws gives BLOCKING_PANIC_TEXT; a job
    // that cannot be started (stopped runtime, no thread) gives the
    // runtime's failure text at once.
    template <class T>
    void run_blocking(std::function<Result<T>()> job, std::function<void(Result<T>)> then);

    // After `duration`, runs then(true) on a worker. When the runtime stops
    // first, then(false) runs at once (on the stopping thread).
    void async_sleep(std::chrono::nanoseconds duration, std::function<void(bool completed)> then);
    // The same for a caller that may block its own thread: returns true
    // after `duration`, false as soon as the runtime stops.
    bool sleep_for(std::chrono::nanoseconds duration);

    void stop();
    bool stopped() const;

    // The threads the blocking pool holds now (tests).
    size_t blocking_threads() const;

private:
    using Job = std::function<void()>;
    using SteadyTime = std::chrono::steady_clock::time_point;

    enum class Posted { Yes, Stopped, NoThread };
    // Unless Yes, the job has been dropped.
    Posted post_blocking(Job job);
    void worker_loop();
    void blocking_loop();
    void timer_loop();

    Options options_;

    mutable std::mutex mu_;  // guards everything below
    std::condition_variable work_cv_;
    std::condition_variable blocking_cv_;
    std::condition_variable timer_cv_;
    std::condition_variable stop_cv_;  // sleep_for's waits
    bool stopping_ = false;
    std::deque<Job> tasks_;
    std::deque<Job> jobs_;
    size_t blocking_total_ = 0;
    size_t blocking_idle_ = 0;
    std::multimap<SteadyTime, std::function<void(bool)>> timers_;
    std::vector<std::thread> workers_;
    std::thread timer_;
    std::list<std::thread> blocking_;  // the pool's threads
    std::list<std::thread> finished_;  // pool threads that left their loop, to be joined
};

template <class T>
void Runtime::run_blocking(std::function<Result<T>()> job, std::function<void(Result<T>)> then) {
    auto shared_then = std::make_shared<std::function<void(Result<T>)>>(std::move(then));
    Job wrapped = [job = std::move(job), shared_then]() {
        std::optional<Result<T>> result;
        try {
            result.emplace(job());
        } catch (...) {
            result.emplace(fail(std::string(BLOCKING_PANIC_TEXT)));
        }
        (*shared_then)(std::move(*result));
    };
    switch (post_blocking(std::move(wrapped))) {
        case Posted::Yes:
            break;
        case Posted::Stopped:
            (*shared_then)(fail(std::string(RUNTIME_STOPPED_TEXT)));
            break;
        case Posted::NoThread:
            (*shared_then)(fail(std::string(BLOCKING_PANIC_TEXT)));
            break;
    }
}

}  // namespace talven
