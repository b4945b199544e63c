#include "shell/app_state.h"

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

}  // namespace talven
