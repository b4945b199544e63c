// The answer to one command call: a JSON result or an error text, delivered
// exactly once through the callback the shell gave.
//
// Copies of a Responder share one answer. The first answer() wins; later
// ones are ignored. When the last copy goes without an answer (a task
// dropped by a stopping runtime, a body that forgot), the call is answered
// with UNANSWERED_TEXT, so the page never waits for ever.
//
// Threads: answer() from any thread; the callback runs on the answering
// thread (the GTK side hands it to the main loop).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace talven {

// The text of one serialized JSON value.
struct JsonText {
    std::string text;
    bool operator==(const JsonText&) const = default;
};

using CommandResult = Result<JsonText>;

inline constexpr const char* UNANSWERED_TEXT = "the command ended without an answer";

// Compact JSON; bad UTF-8 in strings becomes U+FFFD.
CommandResult json_result(const nlohmann::json& value);
CommandResult json_result(const nlohmann::ordered_json& value);
inline CommandResult null_result() { return JsonText{"null"}; }
// An error text as the page receives it: one JSON string.
std::string error_json(const std::string& text);

class Responder {
public:
    using Callback = std::function<void(CommandResult)>;

    explicit Responder(Callback callback);

    void answer(CommandResult result) const;
    void ok(JsonText json) const { answer(std::move(json)); }
    void error(std::string text) const { answer(fail(std::move(text))); }
    bool answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace talven
