// The command dispatcher, called the way the window calls it: a name, a JSON
// object and a responder, against an Engine in a temporary folder and an
// in-memory shell.
#include <gtest/gtest.h>

#include <future>

#include "engine_fixture.h"
#include "fake_shell.h"
#include "shell/app.h"
#include "shell/dispatcher.h"

namespace talven::testing {
namespace {

struct Answer {
    bool ok = false;
    std::string text;  // JSON text when ok, else the error text
};

class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest() : shell(std::make_shared<FakeShell>()), app(shell) {
        state = std::make_shared<AppState>();
        state->engine = fx.engine;
        state->auth = std::make_shared<AuthState>();
    }

    // Calls and waits for the one answer.
    Answer call(std::string_view name, nlohmann::json args = nlohmann::json::object()) {
        auto promise = std::make_shared<std::promise<Answer>>();
        auto future = promise->get_future();
        dispatch(app, name, std::move(args), Responder([promise](CommandResult r) {
                     promise->set_value(r ? Answer{true, r.value().text} : Answer{false, r.error()});
                 }));
        EXPECT_EQ(future.wait_for(std::chrono::seconds(10)), std::future_status::ready) << name;
        return future.get();
    }

    EngineFixture fx;
    std::shared_ptr<FakeShell> shell;
    App app;
    std::shared_ptr<AppState> state;
};

TEST_F(DispatcherTest, EveryCommandIsInTheTable) {
    EXPECT_EQ(command_table().size(), 26u);
}

}  // namespace
}  // namespace talven::testing
