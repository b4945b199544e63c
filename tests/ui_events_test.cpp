// Events to the page: the sink, the coalescing thread "ui-events" driven
// period by period from the test, and the LogEntry JSON.
#include "shell/ui_events.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "shell/log_entry_json.h"
#include "shell_fixture.h"

namespace talven::testing {
namespace {

using nlohmann::json;

// A period that ends when the test says so. tick() returns once the loop
// has handled that period's end and waits for the next one.
class ManualPeriod final : public Period {
public:
    bool wait() override {
        std::unique_lock lock(mu_);
        ++waits_;
        cv_.notify_all();
        cv_.wait(lock, [&] { return stopped_ || ticks_ > consumed_; });
        if (stopped_) return false;
        ++consumed_;
        return true;
    }
    void stop() override {
        std::lock_guard lock(mu_);
        stopped_ = true;
        cv_.notify_all();
    }
    void tick() {
        std::unique_lock lock(mu_);
        ++ticks_;
        cv_.notify_all();
        ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waits_ > ticks_; }));
    }
    void wait_started() {
        std::unique_lock lock(mu_);
        ASSERT_TRUE(cv_.wait_for(lock, std::chrono::seconds(10), [&] { return waits_ > 0; }));
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int waits_ = 0, ticks_ = 0, consumed_ = 0;
    bool stopped_ = false;
};

class UiEventsTest : public ::testing::Test, public ShellFixture {
protected:
    UiEventsTest() {
        sink = std::make_shared<UiEventSink>(shell, flag);
        install_ui_event_sink(*fx.engine, sink);
        thread = std::make_unique<UiEventsThread>(shell, flag, period);
        period->wait_started();
    }
    ~UiEventsTest() override { thread.reset(); }

    size_t changed_events() const { return shell->events_named("changed").size(); }

    std::shared_ptr<std::atomic<bool>> flag = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<UiEventSink> sink;
    std::shared_ptr<ManualPeriod> period = std::make_shared<ManualPeriod>();
    std::unique_ptr<UiEventsThread> thread;
};

TEST_F(UiEventsTest, ChangesOfOnePeriodGiveOneChangedAtItsEnd) {
    std::vector<std::thread> notifiers;
    for (int t = 0; t < 4; ++t) {
        notifiers.emplace_back([&] {
            for (int i = 0; i < 25; ++i) notify_changed(*fx.engine);
        });
    }
    for (auto& t : notifiers) t.join();
    EXPECT_EQ(changed_events(), 0u);  // nothing is sent from the notifying threads
    period->tick();
    ASSERT_EQ(changed_events(), 1u);
    EXPECT_EQ(shell->events_named("changed")[0].payload, "null");

    // Silence sends nothing, however many periods pass.
    for (int i = 0; i < 5; ++i) period->tick();
    EXPECT_EQ(changed_events(), 1u);

    // A later change is reported at the end of its own period.
    notify_changed(*fx.engine);
    period->tick();
    EXPECT_EQ(changed_events(), 2u);
    EXPECT_TRUE(shell->events_named("log").empty());
}

TEST_F(UiEventsTest, LogEntriesGoOutAsValidJsonAndComeBackFromLogs) {
    const std::string message = "say \"hi\" \\ back\nnext \xFF end";
    fx.logger->success(message);
    auto logs = shell->events_named("log");
    ASSERT_EQ(logs.size(), 1u);  // sent at once, from the logging thread
    const std::string& payload = logs[0].payload;
    const json parsed = json::parse(payload);  // strict: throws on bad UTF-8
    EXPECT_EQ(parsed["message"], "say \"hi\" \\ back\nnext \xEF\xBF\xBD end");
    EXPECT_EQ(parsed["level"], "success");
    EXPECT_EQ(payload, fmt::format(R"({{"at":{},"level":"success","message":"say \"hi\" \\ back\nnext )"
                                   "\xEF\xBF\xBD"
                                   R"( end"}})",
                                   fx.clock->now_us() / 1000));

    Answer all = call("logs");
    ASSERT_TRUE(all.ok);
    EXPECT_EQ(all.text, "[" + payload + "]");
    EXPECT_EQ(changed_events(), 0u);
}

TEST(UiEventsSetup, EntriesAndChangesBeforeTheSinkMakeNoEvents) {
    ShellFixture f;
    f.fx.logger->info("Talven App 0.1.0 · data in /x");
    notify_changed(*f.fx.engine);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    install_ui_event_sink(*f.fx.engine, std::make_shared<UiEventSink>(f.shell, flag));
    EXPECT_FALSE(flag->load());
    EXPECT_TRUE(f.shell->events().empty());
    const json logs = json::parse(f.call("logs").text);  // only through logs
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_EQ(logs[0]["message"], "Talven App 0.1.0 · data in /x");
}

// A window that does not take events: every emit blocks until released.
class StuckShell final : public Shell {
public:
    Result<void> emit(const std::string&, std::string) override {
        calls.fetch_add(1);
        std::unique_lock lock(mu);
        cv.wait(lock, [&] { return released; });
        return {};
    }
    bool has_main_window() override { return true; }
    Result<void> set_theme(WindowTheme) override { return {}; }
    Result<void> set_keep_above(bool) override { return {}; }
    Result<void> write_clipboard(const std::string&) override { return {}; }
    Result<void> open_link(const std::string&) override { return {}; }
    void release() {
        std::lock_guard lock(mu);
        released = true;
        cv.notify_all();
    }
    std::atomic<int> calls{0};
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
};

TEST(UiEventSinkTest, ChangesNeverReachTheWindowFromTheNotifyingThread) {
    auto stuck = std::make_shared<StuckShell>();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    UiEventSink sink(stuck, flag);
    for (int i = 0; i < 1000; ++i) sink(UiChanged{});  // would hang if it emitted
    EXPECT_EQ(stuck->calls.load(), 0);
    EXPECT_TRUE(flag->load());
    stuck->release();
}

// The program's own pacing: a period ends only once something changed, so an
// unchanged Engine wakes "ui-events" for nothing; a change still goes out at
// the end of the period it falls in, and a stop ends a wait at once.
TEST(UiEventsSleepPeriod, EndsOnlyAfterAChangeAndEndsOnStop) {
    auto shell = std::make_shared<FakeShell>();
    auto flag = std::make_shared<std::atomic<bool>>(false);
    UiEventSink sink(shell, flag);
    SleepPeriod period(flag, std::chrono::milliseconds(1));
    std::atomic<int> ends{0};
    std::atomic<bool> ended{false};
    std::thread loop([&] {
        while (period.wait()) {
            ends.fetch_add(1);
            emit_changed_once(*shell, *flag);
        }
        ended.store(true);
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // a hundred periods
    EXPECT_EQ(ends.load(), 0);

    sink(UiEvent{UiChanged{}});
    ASSERT_TRUE(wait_until([&] { return shell->events_named("changed").size() == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(ends.load(), 1);
    EXPECT_EQ(shell->events_named("changed").size(), 1u);

    period.stop();
    loop.join();
    EXPECT_TRUE(ended.load());
}

TEST(LogEntryJson, EveryMessageGivesValidJsonWithItsKeysInOrder) {
    struct Case {
        std::string message;
        std::string json_message;  // as written
        std::string read_back;     // as a JSON reader gives it
    };
    const std::string fffd = "\xEF\xBF\xBD";
    const std::vector<Case> cases = {
        {"plain", R"("plain")", "plain"},
        {"", R"("")", ""},
        {"tab\there\r\x01\x1f", R"("tab\there\r\u0001\u001f")", "tab\there\r\x01\x1f"},
        {"é € 😀 \x7f", "\"é € 😀 \x7f\"", "é € 😀 \x7f"},
        {"\xFF", "\"" + fffd + "\"", fffd},
        {"a\xC3", "\"a" + fffd + "\"", "a" + fffd},                        // cut before its end
        {"\xC0\xAF", "\"" + fffd + fffd + "\"", fffd + fffd},              // overlong
        {"\xED\xA0\x80", "\"" + fffd + fffd + fffd + "\"", fffd + fffd + fffd},  // surrogate
        {"</script>", R"("</script>")", "</script>"},
    };
    for (const Case& c : cases) {
        std::string out;
        serialize_log_entry(LogEntry{-5, LogLevel::Warn, c.message}, out);
        EXPECT_EQ(out, R"({"at":-5,"level":"warn","message":)" + c.json_message + "}") << c.message;
        EXPECT_EQ(json::parse(out)["message"], c.read_back);
    }
    std::string levels;
    for (LogLevel l : {LogLevel::Info, LogLevel::Success, LogLevel::Warn, LogLevel::Error}) {
        serialize_log_entry(LogEntry{1, l, "m"}, levels);
    }
    EXPECT_EQ(levels, R"({"at":1,"level":"info","message":"m"}{"at":1,"level":"success","message":"m"})"
                      R"({"at":1,"level":"warn","message":"m"}{"at":1,"level":"error","message":"m"})");
    EXPECT_EQ(serialize_log_entries({}), "[]");
}

}  // namespace
}  // namespace talven::testing
