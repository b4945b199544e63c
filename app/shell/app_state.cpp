/*
 * Keeps one application state behind a mutex and hands out shared references to it; require_state
 * ends the process when there is none.
 */
#include "shell/app_state.h"

#include <cstdio>
#include <cstdlib>

#include "shell/app.h"

namespace talven {

void StateSlot::register_state(std::shared_ptr<AppState> state) {
    std::shared_ptr<AppState> dropped;
    {
        std::lock_guard lock(mu_);
        if (state_) {
            dropped = std::move(state);  // released outside the lock
        } else {
            state_ = std::move(state);
        }
    }
}

std::shared_ptr<AppState> StateSlot::get() const {
    std::lock_guard lock(mu_);
    return state_;
}

std::shared_ptr<AppState> App::require_state() const {
    auto state = states_.get();
    if (!state) {
        std::fputs("Talven App stopped: the application state (talven::AppState) isn't registered\n", stderr);
        // _Exit runs no destructors or atexit handlers and need not flush streams, so the message
        // is flushed first.
        std::fflush(stderr);
        std::_Exit(101);
    }
    return state;
}

}  // namespace talven
