/*
 * Sets up an App with its state and turns the asynchronous dispatch into a blocking call. The
 * responder may run on another thread; it fills a shared answer and wakes the caller, which waits
 * up to ten seconds. Tear-down cancels a pending login first and then destroys the App, while the
 * state and the Engine are still there.
 */
#include "shell_fixture.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "shell/dispatcher.h"
#include "cloud/login.h"
#include "shell/login_services.h"

namespace talven::testing {

// The count of 1 takes part in the comparison, so a command that has already answered twice does
// not compare equal.
Answer ok_answer(std::string json) { return Answer{true, std::move(json), 1}; }
Answer error_answer(std::string text) { return Answer{false, std::move(text), 1}; }

ShellFixture::ShellFixture(bool register_state) : shell(std::make_shared<FakeShell>()) {
    app = std::make_unique<App>(shell);
    state = std::make_shared<AppState>();
    state->engine = fx.engine;
    state->auth = std::make_shared<AuthState>();
    state->auth->services = shell_auth_services(*app, fx.logger, CloudHosts{});
    if (register_state) app->register_state(state);
}

ShellFixture::~ShellFixture() {
    if (state && state->auth) cancel_pending_login(*state->auth);
    app.reset();  // stops the runtime before the Engine goes
}

Answer ShellFixture::call(std::string_view name, nlohmann::json args) {
    struct Shared {
        std::mutex mu;
        std::condition_variable cv;
        Answer answer;
    };
    // Shared with the callback, so an answer that comes after the time-out still finds its mutex
    // and storage alive.
    auto shared = std::make_shared<Shared>();
    dispatch(*app, name, std::move(args), Responder([shared](CommandResult r) {
                 std::lock_guard lock(shared->mu);
                 // The first answer is kept and later ones are only counted.
                 if (shared->answer.answers == 0) {
                     shared->answer.ok = r.ok();
                     shared->answer.text = r.ok() ? r.value().text : r.error();
                 }
                 ++shared->answer.answers;
                 shared->cv.notify_all();
             }));
    std::unique_lock lock(shared->mu);
    // A time-out marks the test failed but does not stop it; the caller then gets an Answer with
    // answers 0.
    EXPECT_TRUE(shared->cv.wait_for(lock, std::chrono::seconds(10), [&] { return shared->answer.answers > 0; }))
        << "no answer to " << name;
    return shared->answer;
}

}  // namespace talven::testing
