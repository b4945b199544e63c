/*
 * Moves callbacks between queues guarded by one mutex and the threads that run them. spawn feeds
 * the workers, post_blocking feeds a pool that grows on demand, and the timer thread turns each
 * due sleep into a worker task. stop() sets the flag and takes the queues away under the lock,
 * then wakes and joins the threads, and ends the leftover sleeps and jobs last.
 */
#include "shell/runtime.h"

#include <pthread.h>

#include <system_error>

namespace talven {

namespace {

void name_thread(const char* name) { pthread_setname_np(pthread_self(), name); }

// Runs one callback; nothing escapes a pool thread.
void run_guarded(const std::function<void()>& fn) {
    try {
        fn();
    } catch (...) {
    }
}

}  // namespace

Runtime::Runtime(Options options) : options_(options) {
    if (options_.workers == 0) options_.workers = 1;
    // With a cap of 0, post_blocking would report Yes for a job that no thread ever takes.
    if (options_.max_blocking_threads == 0) options_.max_blocking_threads = 1;
    try {
        for (size_t i = 0; i < options_.workers; ++i) workers_.emplace_back([this] { worker_loop(); });
        timer_ = std::thread([this] { timer_loop(); });
    } catch (...) {
        // No destructor runs after a throwing constructor, and destroying a started thread
        // unjoined would end the program.
        stop();
        throw;
    }
}

Runtime::~Runtime() { stop(); }

bool Runtime::stopped() const {
    std::lock_guard lock(mu_);
    return stopping_;
}

bool Runtime::spawn(std::function<void()> task) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return false;
        tasks_.push_back(std::move(task));
    }
    work_cv_.notify_one();
    return true;
}

Runtime::Posted Runtime::post_blocking(Job job) {
    std::list<std::thread> ended;
    Posted posted = Posted::Yes;
    {
        std::lock_guard lock(mu_);
        if (stopping_) return Posted::Stopped;
        // Joined only after the lock is released: a thread puts itself on this list while it still
        // holds the mutex, and needs to let go of it to end.
        ended.swap(finished_);
        jobs_.push_back(std::move(job));
        // The size counts the new job and those that woken threads have not yet taken. With one
        // idle thread, a first job gives 1 >= 1 and wakes it; a second posted before it wakes
        // gives 1 >= 2, so a new thread is started.
        if (blocking_idle_ >= jobs_.size()) {
            blocking_cv_.notify_one();
        } else if (blocking_total_ < options_.max_blocking_threads) {
            try {
                blocking_.emplace_back([this] { blocking_loop(); });
                // The new thread blocks on the mutex held here, so it can't lower the count before
                // it is raised.
                ++blocking_total_;
            } catch (const std::system_error&) {
                // Without any thread the job cannot run; otherwise the
                // threads there are take it in turn.
                if (blocking_total_ == 0) {
                    // Taken back out of the queue so that no later thread runs a job already
                    // reported as failed. The lock has been held since the push, so the last job
                    // is this one.
                    job = std::move(jobs_.back());
                    jobs_.pop_back();
                    posted = Posted::NoThread;
                }
            }
        }
    }
    for (auto& t : ended) t.join();  // they have left their loop
    return posted;
}

size_t Runtime::blocking_threads() const {
    std::lock_guard lock(mu_);
    return blocking_total_;
}

void Runtime::worker_loop() {
    name_thread("rt-worker");
    for (;;) {
        Job task;
        {
            std::unique_lock lock(mu_);
            work_cv_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
            if (stopping_) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        run_guarded(task);
    }
}

void Runtime::blocking_loop() {
    name_thread("rt-blocking");
    std::unique_lock lock(mu_);
    for (;;) {
        ++blocking_idle_;
        const bool woke = blocking_cv_.wait_for(lock, options_.blocking_idle,
                                                [this] { return stopping_ || !jobs_.empty(); });
        --blocking_idle_;
        // Not woken means the idle time passed with the queue still empty. The lock stays held
        // until this thread is off the count, so no post can rely on it in between.
        if (stopping_ || !woke) break;
        Job job = std::move(jobs_.front());
        jobs_.pop_front();
        lock.unlock();
        run_guarded(job);
        job = nullptr;  // its captures (a Responder) go before the next wait
        lock.lock();
    }
    --blocking_total_;
    const auto self = std::this_thread::get_id();
    for (auto it = blocking_.begin(); it != blocking_.end(); ++it) {
        if (it->get_id() == self) {
            // A thread can't join itself, so it hands its list node over for another thread to
            // join.
            finished_.splice(finished_.end(), blocking_, it);
            break;
        }
    }
}

void Runtime::timer_loop() {
    name_thread("rt-timer");
    std::unique_lock lock(mu_);
    for (;;) {
        if (stopping_) return;
        if (timers_.empty()) {
            timer_cv_.wait(lock);
            continue;
        }
        auto first = timers_.begin();
        if (std::chrono::steady_clock::now() < first->first) {
            timer_cv_.wait_until(lock, first->first);
            continue;
        }
        auto then = std::move(first->second);
        timers_.erase(first);
        // Only queued here, so a slow callback doesn't delay the other sleeps.
        tasks_.push_back([then = std::move(then)] { then(true); });
        work_cv_.notify_one();
    }
}

void Runtime::async_sleep(std::chrono::nanoseconds duration, std::function<void(bool completed)> then) {
    {
        std::lock_guard lock(mu_);
        if (!stopping_) {
            const auto span = std::max(duration, std::chrono::nanoseconds(0));
            timers_.emplace(std::chrono::steady_clock::now() + span, std::move(then));
            // The new sleep may be due before the one the timer thread is waiting for, so that
            // thread has to look again.
            timer_cv_.notify_one();
            return;
        }
    }
    // Reached only once stopping; runs on the caller's thread, after the lock is released.
    run_guarded([&] { then(false); });
}

bool Runtime::sleep_for(std::chrono::nanoseconds duration) {
    std::unique_lock lock(mu_);
    const auto until = std::chrono::steady_clock::now() + std::max(duration, std::chrono::nanoseconds(0));
    // wait_until returns the predicate's value, true when stopping, hence the negation.
    return !stop_cv_.wait_until(lock, until, [this] { return stopping_; });
}

void Runtime::stop() {
    std::deque<Job> tasks;
    std::deque<Job> jobs;
    std::multimap<SteadyTime, std::function<void(bool)>> timers;
    {
        std::lock_guard lock(mu_);
        if (stopping_ && workers_.empty() && !timer_.joinable()) return;
        stopping_ = true;
        tasks.swap(tasks_);
        jobs.swap(jobs_);
        timers.swap(timers_);
    }
    work_cv_.notify_all();
    blocking_cv_.notify_all();
    timer_cv_.notify_all();
    stop_cv_.notify_all();
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
    workers_.clear();
    if (timer_.joinable()) timer_.join();
    std::list<std::thread> pool;
    {
        std::lock_guard lock(mu_);
        // A pool thread still running a job no longer finds itself in blocking_ when it ends, and
        // is joined from this list instead.
        pool.swap(blocking_);
        pool.splice(pool.end(), finished_);
    }
    for (auto& t : pool) t.join();  // a running job ends first
    // Outside the lock: the dropped callbacks answer their calls.
    for (auto& timer : timers) run_guarded([&] { timer.second(false); });
    tasks.clear();
    jobs.clear();
}

}  // namespace talven
