// The application handle: what every command body, event and piece of
// background work reaches the desktop through. One per process (tests make
// their own). The runtime goes first when the handle is destroyed, so no
// task outlives the shell or the state it uses.
#pragma once

#include <memory>

#include "shell/app_state.h"
#include "shell/runtime.h"
#include "shell/shell.h"

namespace talven {

class App {
public:
    explicit App(std::shared_ptr<Shell> shell, Runtime::Options runtime_options = {})
        : shell_(std::move(shell)), runtime_(runtime_options) {}
    ~App() { runtime_.stop(); }
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    Shell& shell() { return *shell_; }
    const std::shared_ptr<Shell>& shared_shell() const { return shell_; }
    Runtime& runtime() { return runtime_; }

    // Once only: a second registration is dropped and the first one stays.
    void register_state(std::shared_ptr<AppState> state) { states_.register_state(std::move(state)); }
    // Null before registration.
    std::shared_ptr<AppState> state() const { return states_.get(); }
    // For background work, which only starts after setup registered the
    // state: without one the program stops (message on standard error,
    // exit code 101).
    std::shared_ptr<AppState> require_state() const;

private:
    std::shared_ptr<Shell> shell_;
    StateSlot states_;
    Runtime runtime_;
};

}  // namespace talven
