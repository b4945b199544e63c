// The command dispatcher, called the way the window calls it: a name, a JSON
// object and a responder, against an Engine in a temporary folder and an
// in-memory shell.
#include "shell/dispatcher.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fmt/format.h>

#include <latch>
#include <set>

#include "cloud_auth_stub.h"
#include "shell/command_runner.h"
#include "shell_fixture.h"

namespace talven::testing {
namespace {

using nlohmann::json;

TEST(CommandTable, HoldsTheCommandsWithTheirKinds) {
    // The table is compared by position, so moving a row fails this test as surely as renaming one
    // or changing its kind.
    const std::vector<std::pair<std::string, CommandKind>> expected = {
        {"log", CommandKind::Immediate},          {"logs", CommandKind::Immediate},
        {"app_info", CommandKind::Immediate},     {"snapshot", CommandKind::Task},
        {"list_ports", CommandKind::Blocking},    {"set_port", CommandKind::Blocking},
        {"start", CommandKind::Blocking},         {"stop", CommandKind::Blocking},
        {"pause", CommandKind::Immediate},        {"resume", CommandKind::Immediate},
        {"request_sync", CommandKind::Immediate}, {"set_max_devices", CommandKind::Immediate},
        {"set_host", CommandKind::Immediate},     {"set_club", CommandKind::Immediate},
        {"club_pin", CommandKind::Blocking},      {"login_start", CommandKind::Task},
        {"login_cancel", CommandKind::Immediate}, {"login_forget", CommandKind::Immediate},
        {"read_modem_network", CommandKind::Blocking}, {"program_modem_network", CommandKind::Blocking},
        {"set_theme", CommandKind::Immediate},    {"set_always_on_top", CommandKind::Immediate},
        {"open_url", CommandKind::Immediate},     {"copy_text", CommandKind::Immediate},
        {"install_update", CommandKind::Blocking}, {"update_status", CommandKind::Immediate},
        {"close_anyway", CommandKind::Immediate},
    };
    // Must stop the test on a mismatch, or the loop would index past the end of the shorter table.
    ASSERT_EQ(command_table().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(command_table()[i].name, expected[i].first);
        EXPECT_EQ(command_table()[i].kind, expected[i].second) << expected[i].first;
        const CommandEntry* found = find_command(expected[i].first);
        ASSERT_NE(found, nullptr) << expected[i].first;
        EXPECT_EQ(found->name, expected[i].first);
    }
    // Near misses in case, trailing blanks, an added digit and a hyphen for the underscore: none
    // may fall back to a similar command.
    for (const char* name : {"Log", "LOG", "", "logs ", "snapshot2", "list-ports", "set_club "}) {
        EXPECT_EQ(find_command(name), nullptr) << name;
    }
}

class DispatcherTest : public ::testing::Test, public ShellFixture {
protected:
    // Everything the core was told since the last look: log lines and changes.
    std::vector<std::string> logged() { return fx.new_logs(); }
    // A running total that reading doesn't reset, unlike logged(), which hands out just the new
    // lines.
    int notified() const { return fx.notified->load(); }
    std::filesystem::path config_file() const { return fx.dir.path() / "talven_config.json"; }
};

TEST_F(DispatcherTest, EveryCommandReachesItsBody) {
    const uint16_t login_port = free_loopback_port();
    // login_start listens on this port, so a free one is set before the calls; a fixed port could
    // already be taken on the machine that runs the tests.
    state->auth->services.login_port = login_port;
    const std::vector<std::pair<std::string, json>> calls = {
        {"log", {{"level", "info"}, {"message", "m"}}},
        {"logs", json::object()},
        {"app_info", json::object()},
        {"snapshot", json::object()},
        {"list_ports", json::object()},
        {"set_port", {{"path", nullptr}, {"manual", false}}},
        {"start", json::object()},
        {"stop", json::object()},
        {"pause", json::object()},
        {"resume", json::object()},
        {"request_sync", {{"keepTimes", true}}},
        {"set_max_devices", {{"n", 4}}},
        {"set_host", {{"url", "h"}}},
        {"set_club", {{"uuid", "x"}, {"pin", "1"}}},
        {"club_pin", {{"uuid", "u"}}},
        {"login_start", json::object()},
        {"login_cancel", json::object()},
        {"login_forget", json::object()},
        {"read_modem_network", json::object()},
        {"program_modem_network", {{"network", 3}}},
        {"set_theme", {{"theme", "dark"}}},
        {"set_always_on_top", {{"on", false}}},
        {"open_url", {{"url", "https://example.net/"}}},
        {"copy_text", {{"text", "t"}}},
        {"install_update", json::object()},
        {"update_status", json::object()},
        {"close_anyway", json::object()},
    };
    // The same number of commands as in the table test above. A new command needs a row in both
    // lists, because this one isn't compared with the table itself.
    ASSERT_EQ(calls.size(), 27u);
    for (const auto& [name, args] : calls) {
        Answer a = call(name, args);
        // Exactly one answer is required, but not a successful one: arguments such as the uuid "x"
        // need only get past the argument reader.
        EXPECT_EQ(a.answers, 1) << name;
        // Neither the shell's "no command", state nor argument texts: the
        // body ran (or answered that it is still to be built).
        EXPECT_EQ(a.text.find("no command"), std::string::npos) << name << ": " << a.text;
        EXPECT_EQ(a.text.find("argument"), std::string::npos) << name << ": " << a.text;
    }
}

TEST_F(DispatcherTest, NamesAreComparedExactly) {
    for (const char* name : {"Log", "LOG", "log ", "", "Snapshot"}) {
        // The arguments are right for "log", so the name alone can cause the refusal. The message
        // quotes it as sent, blanks and all.
        EXPECT_EQ(call(name, {{"level", "info"}, {"message", "m"}}),
                  error_answer(fmt::format("there is no command named \"{}\"", name)));
    }
    // No log line appeared, which shows that "Log" and "log " didn't reach the body of "log"
    // before being refused.
    EXPECT_TRUE(logged().empty());
}

TEST(DispatcherState, CallBeforeRegistrationGetsTheStateError) {
    ShellFixture f(/*register_state=*/false);
    // One command of each kind, Immediate, Task and Blocking, as each kind is run in its own way
    // and all must check for the state first.
    for (const char* name : {"set_max_devices", "snapshot", "start"}) {
        Answer a = f.call(name, {{"n", 5}});
        EXPECT_EQ(a, error_answer(fmt::format("command \"{}\" can't run yet: its argument \"state\" (the application "
                                              "state) isn't registered",
                                              name)));
    }
    EXPECT_EQ(f.fx.engine->store.config.maxDevices, std::nullopt);
    EXPECT_EQ(f.fx.notified->load(), 0);

    // The refusal isn't remembered: once the state is registered, the same call on the same app
    // succeeds.
    f.app->register_state(f.state);
    EXPECT_EQ(f.call("set_max_devices", {{"n", 5}}), ok_answer("null"));
    EXPECT_EQ(f.fx.engine->store.config.maxDevices, 5u);
}

TEST(DispatcherStateDeathTest, BackgroundWorkWithoutStateStopsTheProgram) {
    // The threadsafe style starts the test program afresh for the child instead of going on from a
    // fork, which matters because threads may already be running in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child must exit with code 101 and name the missing type on stderr, where the pattern is
    // looked for. A command gets an error answer in this situation, but require_state() has no
    // caller to answer and ends the program.
    EXPECT_EXIT(
        {
            App bare(std::make_shared<FakeShell>());
            (void)bare.require_state();
        },
        ::testing::ExitedWithCode(101), "talven::AppState");
}

TEST_F(DispatcherTest, SecondRegistrationKeepsTheFirst) {
    auto second = std::make_shared<AppState>();
    second->engine = fx.engine;
    second->sim = std::make_shared<Sim>();
    // A weak pointer observes the object without keeping it alive. Together with the move below it
    // shows whether the app held on to the second state.
    std::weak_ptr<AppState> watch = second;
    app->register_state(std::move(second));
    EXPECT_TRUE(watch.expired());  // dropped at once, with its references
    EXPECT_EQ(app->state(), state);
    Answer info = call("app_info");
    EXPECT_TRUE(info.ok);
    // The second state had a Sim and the first has none, so false proves that commands still read
    // the first one.
    EXPECT_EQ(json::parse(info.text)["simulate"], false);
}

TEST_F(DispatcherTest, RefusedArgumentsNameTheArgumentAndTheCommandAndRunNothing) {
    struct Case {
        std::string command;
        json args;
        std::string error;
    };
    const std::string whole = "must be a whole number from 0 to 4294967295, not ";
    const std::string optional_whole = "must be a whole number from 0 to 4294967295 or null, not ";
    // The limits are those of an unsigned 32-bit number: 4294967296 is one past the end. A number
    // written with a fraction or exponent is refused even when its value is whole, and 1e2 is
    // echoed as 100.0 because the message prints the parsed value. In the set_club rows the uuid
    // is well formed, so the named argument is the one at fault.
    const std::vector<Case> cases = {
        {"set_max_devices", {{"n", -1}}, "argument \"n\" " + whole + "-1"},
        {"set_max_devices", {{"n", 1.5}}, "argument \"n\" " + whole + "1.5"},
        {"set_max_devices", json::parse(R"({"n":5.0})"), "argument \"n\" " + whole + "5.0"},
        {"set_max_devices", json::parse(R"({"n":1e2})"), "argument \"n\" " + whole + "100.0"},
        {"set_max_devices", {{"n", "5"}}, "argument \"n\" " + whole + "\"5\""},
        {"set_max_devices", {{"n", 4294967296ULL}}, "argument \"n\" " + whole + "4294967296"},
        {"set_max_devices", {{"n", nullptr}}, "argument \"n\" " + whole + "null"},
        {"set_max_devices", json::object(), "argument \"n\" is missing"},
        {"set_max_devices", {{"N", 5}}, "argument \"n\" is missing"},
        {"request_sync", {{"keepTimes", "true"}}, "argument \"keepTimes\" must be true or false, not \"true\""},
        {"request_sync", {{"keepTimes", 1}}, "argument \"keepTimes\" must be true or false, not 1"},
        {"request_sync", {{"keepTimes", nullptr}}, "argument \"keepTimes\" must be true or false, not null"},
        {"set_club", {{"uuid", "0123456789abcdef0123456789abcdef"}, {"name", 5}, {"pin", "1"}},
         "argument \"name\" must be a text or null, not 5"},
        {"set_club", {{"uuid", "0123456789abcdef0123456789abcdef"}}, "argument \"pin\" is missing"},
        {"set_club", {{"uuid", "0123456789abcdef0123456789abcdef"}, {"pin", "1"}, {"times", true}},
         "argument \"times\" must be a text or null, not true"},
        {"log", {{"level", "info"}}, "argument \"message\" is missing"},
        {"log", {{"message", "m"}}, "argument \"level\" is missing"},
        {"set_host", {{"url", nullptr}}, "argument \"url\" must be a text, not null"},
        {"set_theme", {{"theme", json::array({"dark"})}}, "argument \"theme\" must be a text, not [\"dark\"]"},
        {"set_always_on_top", {{"on", "true"}}, "argument \"on\" must be true or false, not \"true\""},
        {"open_url", {{"url", 7}}, "argument \"url\" must be a text, not 7"},
        {"copy_text", {{"text", json::object()}}, "argument \"text\" must be a text, not {}"},
        {"snapshot", {{"openDevice", -1}}, "argument \"openDevice\" " + optional_whole + "-1"},
        {"snapshot", {{"openDevice", "1"}}, "argument \"openDevice\" " + optional_whole + "\"1\""},
        {"set_port", {{"path", "/dev/ttyUSB0"}}, "argument \"manual\" is missing"},
        {"set_port", {{"path", 5}, {"manual", true}}, "argument \"path\" must be a text or null, not 5"},
        {"program_modem_network", {{"network", 2.5}}, "argument \"network\" " + whole + "2.5"},
        {"club_pin", json::object(), "argument \"uuid\" is missing"},
    };
    // The fixture may or may not have written the file already, so the test compares before with
    // after instead of assuming either.
    const std::string config_before = std::filesystem::exists(config_file()) ? "present" : "absent";
    for (const Case& c : cases) {
        Answer a = call(c.command, c.args);
        EXPECT_EQ(a, error_answer("command \"" + c.command + "\": " + c.error)) << c.command << " " << c.args.dump();
    }
    // Arguments are checked in full before the body starts, so a refused call leaves no log line,
    // no change notice, no new setting and no file.
    EXPECT_TRUE(logged().empty());
    EXPECT_EQ(notified(), 0);
    EXPECT_EQ(get_config(*fx.engine), Config{});
    EXPECT_EQ(std::filesystem::exists(config_file()) ? "present" : "absent", config_before);
}

TEST_F(DispatcherTest, AcceptedArgumentValues) {
    // Reading and limiting are separate steps. 4294967295 passes as an argument and is then stored
    // as 99, and 0 below becomes 1. Unknown keys are ignored, among them "N", which is a different
    // key from "n".
    EXPECT_EQ(call("set_max_devices", {{"n", 4294967295ULL}, {"extra", "ignored"}, {"N", -1}}), ok_answer("null"));
    EXPECT_EQ(get_config(*fx.engine).maxDevices, 99u);
    EXPECT_EQ(call("set_max_devices", {{"n", 0}}), ok_answer("null"));
    EXPECT_EQ(get_config(*fx.engine).maxDevices, 1u);
    // Optional texts: null and a missing key are both absent.
    EXPECT_EQ(call("set_club", {{"uuid", "0123456789abcdef0123456789abcdef"}, {"name", nullptr}, {"pin", "7"},
                                {"times", nullptr}}),
              ok_answer("null"));
    EXPECT_EQ(get_config(*fx.engine).clubName, std::nullopt);
    EXPECT_EQ(call("set_club", {{"uuid", "0123456789abcdef0123456789abcdef"}, {"pin", "7"}}), ok_answer("null"));
    // Not an object at all: every key is missing.
    EXPECT_EQ(call("set_host", json::array({"https://a"})),
              error_answer("command \"set_host\": argument \"url\" is missing"));
    // A command without arguments doesn't mind what is sent in their place, even null.
    EXPECT_EQ(call("logs", nullptr).ok, true);
}

// ---- rows of our own: what a task's failures and concurrency do --------------------

CommandResult throwing_body(const CommandContext&, const NoArgs&) { throw std::runtime_error("boom"); }

// The bodies are plain functions named as template arguments and can't capture anything, so the
// latch reaches them through this pointer. It must be set before the first RENDEZVOUS call.
std::latch* g_both_running = nullptr;
CommandResult rendezvous_body(const CommandContext&, const SnapshotArgs& args) {
    g_both_running->arrive_and_wait();  // both calls are in their bodies at once
    // Echoes the argument, so the answer shows which call it belongs to. openDevice must be
    // present, since it is read without a check.
    return json_result(json(*args.openDevice));
}

// These rows aren't in command_table(), so dispatch() can't find them; the tests hand them to
// run_entry directly. The same throwing body is wrapped once for each kind, which leaves the kind
// as the sole difference.
const CommandEntry THROWING_JOB = blocking_entry<NoArgs, throwing_body>("throwing_job");
const CommandEntry THROWING_TASK = task_entry<NoArgs, throwing_body>("throwing_task");
const CommandEntry THROWING_IMMEDIATE = immediate_entry<NoArgs, throwing_body>("throwing_immediate");
const CommandEntry RENDEZVOUS = task_entry<SnapshotArgs, rendezvous_body>("rendezvous");

// Gathers answers that arrive on other threads. mu guards the vector and cv signals each arrival.
// It is held by shared_ptr, so a responder that outlives the test's own reference still has
// somewhere to write.
struct Collected {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Answer> answers;
};

Responder collecting(std::shared_ptr<Collected> c) {
    return Responder([c](CommandResult r) {
        std::lock_guard lock(c->mu);
        c->answers.push_back(r ? ok_answer(r.value().text) : error_answer(r.error()));
        c->cv.notify_all();
    });
}

// Waits up to ten seconds for at least n answers and returns a copy made under the lock. After a
// timeout the failure is recorded but the copy may hold fewer than n, so callers that depend on
// the count check it. ASSERT can't be used here, because it needs a function that returns void.
std::vector<Answer> wait_answers(Collected& c, size_t n) {
    std::unique_lock lock(c.mu);
    EXPECT_TRUE(c.cv.wait_for(lock, std::chrono::seconds(10), [&] { return c.answers.size() >= n; }));
    return c.answers;
}

TEST_F(DispatcherTest, ThrowingBodiesAnswerOnce) {
    auto c = std::make_shared<Collected>();
    run_entry(*app, THROWING_JOB, json::object(), collecting(c));
    run_entry(*app, THROWING_TASK, json::object(), collecting(c));
    run_entry(*app, THROWING_IMMEDIATE, json::object(), collecting(c));
    auto answers = wait_answers(*c, 3);
    app->runtime().stop();  // every task and job has ended: no late second answer
    // The vector is read directly this time and not through wait_answers, so the lock is taken
    // here.
    std::lock_guard lock(c->mu);
    ASSERT_EQ(c->answers.size(), 3u);
    std::multiset<std::string> texts;
    for (const Answer& a : c->answers) {
        EXPECT_FALSE(a.ok);
        texts.insert(a.text);
    }
    // A multiset, because the three finish in no fixed order. The immediate and task rows name the
    // command and the exception text, while the blocking row gives one general message without
    // "boom".
    EXPECT_EQ(texts, (std::multiset<std::string>{"blocking task panicked",
                                                 "command \"throwing_immediate\" failed unexpectedly (boom)",
                                                 "command \"throwing_task\" failed unexpectedly (boom)"}));
}

TEST_F(DispatcherTest, TwoTaskCallsAtOnceGetTheirOwnAnswers) {
    // Neither body passes the latch until both have arrived. If tasks ran one after the other, the
    // first would block for good and wait_answers would time out, so the runtime needs at least
    // two threads for tasks.
    std::latch both(2);
    g_both_running = &both;
    auto c = std::make_shared<Collected>();
    run_entry(*app, RENDEZVOUS, {{"openDevice", 1}}, collecting(c));
    run_entry(*app, RENDEZVOUS, {{"openDevice", 2}}, collecting(c));
    auto answers = wait_answers(*c, 2);
    std::multiset<std::string> texts{answers[0].text, answers[1].text};
    EXPECT_EQ(texts, (std::multiset<std::string>{"1", "2"}));
}

TEST(ResponderTest, DroppedUnansweredAnswersOnce) {
    int calls = 0;
    std::string text;
    {
        Responder r([&](CommandResult result) {
            ++calls;
            text = result.ok() ? "ok" : result.error();
        });
        // While a copy lives, the answer is still open. The fallback error comes when the last
        // copy goes, so the block must end before the count is checked.
        Responder copy = r;  // copies share the one answer
    }
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(text, "the command ended without an answer");

    calls = 0;
    {
        Responder r([&](CommandResult) { ++calls; });
        // The first answer wins: the error after it is ignored, and so is the fallback when r is
        // destroyed. The count is therefore checked after the block.
        r.ok(JsonText{"1"});
        r.error("late");
        EXPECT_TRUE(r.answered());
    }
    EXPECT_EQ(calls, 1);
}

TEST_F(DispatcherTest, TasksQueuedAtShutdownAreAnswered) {
    // One worker, held busy; what queues behind it is dropped at stop and
    // must still be answered.
    App small(shell, Runtime::Options{1, 1, std::chrono::milliseconds(1000)});
    small.register_state(state);
    std::latch release(1);
    std::latch started(1);
    small.runtime().spawn([&] {
        started.count_down();
        release.wait();
    });
    // Until the worker is known to be held, a command dispatched now might run at once instead of
    // queueing.
    started.wait();
    auto c = std::make_shared<Collected>();
    // One Task and one Blocking command, so both ways of queueing are covered.
    dispatch(small, "snapshot", json::object(), collecting(c));
    dispatch(small, "start", json::object(), collecting(c));
    // stop() runs on its own thread, which leaves this one free to watch for the stop and to
    // choose when the busy worker is let go.
    std::thread stopper([&] { small.runtime().stop(); });
    // The order matters: the worker is released only after the runtime reports that it has
    // stopped. Released sooner, it could take the queued snapshot and answer it normally.
    ASSERT_TRUE(wait_until([&] { return small.runtime().stopped(); }));
    release.count_down();
    stopper.join();
    auto answers = wait_answers(*c, 2);
    ASSERT_EQ(answers.size(), 2u);
    for (const Answer& a : answers) EXPECT_EQ(a, error_answer("the command ended without an answer"));
    // Calls after the stop are refused at once.
    dispatch(small, "snapshot", json::object(), collecting(c));
    // The two earlier answers are still in the collection, so the third is the new one. Its text
    // differs from theirs: a call made after the stop is refused, while one already queued is
    // dropped.
    EXPECT_EQ(wait_answers(*c, 3).back(), error_answer("the program is shutting down"));
}

}  // namespace
}  // namespace talven::testing
