// The headless shell around an EngineFixture: a FakeShell, an App with its
// runtime, and a registered AppState; `call` dispatches a command the way
// the window does and waits for its one answer.
#pragma once

#include <atomic>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "engine_fixture.h"
#include "fake_shell.h"
#include "shell/app.h"

namespace talven::testing {

struct Answer {
    bool ok = false;
    std::string text;  // the JSON text when ok, else the error text
    int answers = 0;   // how many times the responder's callback ran
    bool operator==(const Answer&) const = default;
};

inline void PrintTo(const Answer& a, std::ostream* os) {
    *os << (a.ok ? "ok " : "error ") << a.text << " (answered " << a.answers << "x)";
}

// The answer of a successful call.
Answer ok_answer(std::string json);
// The answer of a failed call.
Answer error_answer(std::string text);

class ShellFixture {
public:
    // `register_state` false leaves the App without an AppState.
    explicit ShellFixture(bool register_state = true);
    ~ShellFixture();

    // Dispatches and waits (bounded) for the first answer.
    Answer call(std::string_view name, nlohmann::json args = nlohmann::json::object());

    EngineFixture fx;
    std::shared_ptr<FakeShell> shell;
    std::unique_ptr<App> app;
    std::shared_ptr<AppState> state;
};

// Waits until `done` is true, polling; false on time-out.
template <class Pred>
bool wait_until(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace talven::testing
