// The async runtime: blocking jobs with their answers and failures, the
// timer-driven sleep, and what stopping does to both.
#include "shell/runtime.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <future>
#include <latch>

#include "shell_fixture.h"

namespace talven {
namespace {

using testing::wait_until;

// Linux limits a thread name to 16 bytes with its closing NUL, and pthread_getname_np fails when
// the buffer is too small for the name; "rt-blocking" takes 12 of them.
std::string thread_name() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

// Turns the callback into a future the test can wait on. T has to be named at the call, since a
// lambda doesn't deduce to std::function<Result<T>()>.
template <class T>
std::future<Result<T>> blocking(Runtime& rt, std::function<Result<T>()> job) {
    // A promise can only be moved, so the callback shares it through a pointer, which keeps the
    // callback copyable and the promise alive after this function has returned.
    auto p = std::make_shared<std::promise<Result<T>>>();
    auto f = p->get_future();
    rt.run_blocking<T>(std::move(job), [p](Result<T> r) { p->set_value(std::move(r)); });
    return f;
}

TEST(Runtime, BlockingJobsAnswerWithTheirResultOrPanicText) {
    Runtime rt;
    auto value = blocking<int>(rt, [] { return Result<int>(thread_name() == "rt-blocking" ? 7 : -1); });
    auto error = blocking<int>(rt, []() -> Result<int> { return fail(std::string("port gone")); });
    auto thrown = blocking<int>(rt, []() -> Result<int> { throw std::runtime_error("x"); });
    // An int is no std::exception, so a handler for that type alone would miss it.
    auto thrown_other = blocking<int>(rt, []() -> Result<int> { throw 42; });
    EXPECT_EQ(value.get().value(), 7);
    EXPECT_EQ(error.get().error(), "port gone");
    EXPECT_EQ(thrown.get().error(), "blocking task panicked");
    EXPECT_EQ(thrown_other.get().error(), "blocking task panicked");
}

TEST(Runtime, MoreJobsThanPoolThreadsAllRun) {
    Runtime rt(Runtime::Options{2, 2, std::chrono::milliseconds(50)});
    // Keeps started jobs from finishing: with two threads, at least four of the six are still
    // queued when the thread count is read. It has to open before the first get(), or the test
    // would wait forever.
    std::latch all_posted(1);
    std::vector<std::future<Result<int>>> results;
    for (int i = 0; i < 6; ++i) {
        results.push_back(blocking<int>(rt, [i, &all_posted] {
            all_posted.wait();
            return Result<int>(i);
        }));
    }
    EXPECT_LE(rt.blocking_threads(), 2u);
    all_posted.count_down();
    for (int i = 0; i < 6; ++i) EXPECT_EQ(results[i].get().value(), i);

    // Idle threads end; the pool starts new ones when work comes again.
    ASSERT_TRUE(wait_until([&] { return rt.blocking_threads() == 0; }));
    EXPECT_EQ(blocking<int>(rt, [] { return Result<int>(9); }).get().value(), 9);
}

TEST(Runtime, SleepsParkNoThreadAndCompleteIndependently) {
    Runtime rt;
    std::promise<std::pair<bool, std::string>> zero, shorter;
    rt.async_sleep(std::chrono::nanoseconds(0), [&](bool done) { zero.set_value({done, thread_name()}); });
    rt.async_sleep(std::chrono::milliseconds(5), [&](bool done) { shorter.set_value({done, thread_name()}); });
    std::promise<bool> long_one;
    rt.async_sleep(std::chrono::hours(6), [&](bool done) { long_one.set_value(done); });

    EXPECT_EQ(zero.get_future().get(), std::make_pair(true, std::string("rt-worker")));
    EXPECT_EQ(shorter.get_future().get(), std::make_pair(true, std::string("rt-worker")));
    // The six-hour sleep holds no pool thread, and the stop ends it at once.
    EXPECT_EQ(rt.blocking_threads(), 0u);
    auto long_done = long_one.get_future();
    EXPECT_EQ(long_done.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
    rt.stop();
    // A wait of zero seconds: the callback must have run by the time stop() returns, not soon
    // after.
    ASSERT_EQ(long_done.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_FALSE(long_done.get());

    // After the stop a sleep ends at once, and nothing else starts.
    bool after = true;
    // `after` starts as true and is read right after the call, so the check passes only if the
    // callback ran with false before async_sleep returned.
    rt.async_sleep(std::chrono::hours(1), [&](bool done) { after = done; });
    EXPECT_FALSE(after);
    EXPECT_FALSE(rt.spawn([] {}));
    auto refused = blocking<int>(rt, [] { return Result<int>(1); });
    EXPECT_EQ(refused.get().error(), "the program is shutting down");
}

TEST(Runtime, BlockingSleepEndsWhenTheRuntimeStops) {
    Runtime rt;
    EXPECT_TRUE(rt.sleep_for(std::chrono::milliseconds(1)));
    // launch::async forces a thread of its own; a deferred call would not start before get(), and
    // wait_for would answer deferred instead of timeout.
    auto sleeper = std::async(std::launch::async, [&] { return rt.sleep_for(std::chrono::hours(6)); });
    EXPECT_EQ(sleeper.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
    rt.stop();
    EXPECT_FALSE(sleeper.get());
}

}  // namespace
}  // namespace talven
