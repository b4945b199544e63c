/*
 * Keeps one answer slot shared by the copies of a Responder. An atomic flag decides which caller
 * delivers; if nobody has when the shared state is destroyed, its destructor delivers the fallback
 * error.
 */
#include "shell/responder.h"

#include <atomic>

namespace talven {

struct Responder::State {
    explicit State(Callback cb) : callback(std::move(cb)) {}
    ~State() {
        if (!done.exchange(true)) deliver(fail(std::string(UNANSWERED_TEXT)));
    }
    void deliver(CommandResult result) {
        if (!callback) return;
        // Also reached from the destructor, where an escaping exception would end the program.
        try {
            callback(std::move(result));
        } catch (...) {
            // The shell's callback failing is the shell's; the answer is spent.
        }
    }

    Callback callback;
    std::atomic<bool> done{false};
};

Responder::Responder(Callback callback) : state_(std::make_shared<State>(std::move(callback))) {}

void Responder::answer(CommandResult result) const {
    // Sets the flag and reads its old value in one step, so of two threads answering at once just
    // one sees false and delivers.
    if (state_->done.exchange(true)) return;
    state_->deliver(std::move(result));
}

bool Responder::answered() const { return state_->done.load(); }

CommandResult json_result(const nlohmann::json& value) {
    return JsonText{value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)};
}

CommandResult json_result(const nlohmann::ordered_json& value) {
    return JsonText{value.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)};
}

std::string error_json(const std::string& text) {
    return nlohmann::json(text).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace talven
