// How a table row runs its body: the AppState and the arguments first (the
// first refusal answers the call), then the body on the thread its kind
// says. Shared by the dispatcher's table and by tests that build rows of
// their own (a throwing job, a slow task). A row must outlive its calls:
// task rows are read again on the worker.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <utility>

#include "shell/command_args.h"
#include "shell/command_context.h"
#include "shell/dispatcher.h"

namespace talven {

std::string unexpected_command_text(std::string_view command, const char* what);

namespace detail {

// Runs a body; an escaping exception becomes the call's error.
template <class Args>
CommandResult run_body(CommandBody<Args> body, const CommandContext& ctx, const Args& args) {
    try {
        return body(ctx, args);
    } catch (const std::exception& e) {
        return fail(unexpected_command_text(ctx.command, e.what()));
    } catch (...) {
        return fail(unexpected_command_text(ctx.command, "unknown error"));
    }
}

// The state, then the arguments in table order; the first refusal answers.
template <class Args>
std::optional<std::pair<CommandContext, Args>> prepare(App& app, const CommandEntry& entry, const nlohmann::json& json,
                                                       const Responder& responder) {
    auto state = app.state();
    if (!state) {
        responder.error(missing_state_text(entry.name));
        return std::nullopt;
    }
    auto args = read_args<Args>(json, entry.name);
    if (!args) {
        responder.error(args.take_error());
        return std::nullopt;
    }
    return std::pair{CommandContext{app, std::move(state), entry.name}, std::move(args.value())};
}

template <class Args, CommandBody<Args> Body>
void run_immediate(App& app, const CommandEntry& entry, const nlohmann::json& json, const Responder& responder) {
    auto call = prepare<Args>(app, entry, json, responder);
    if (!call) return;
    responder.answer(run_body<Args>(Body, call->first, call->second));
}

template <class Args, CommandBody<Args> Body>
void run_task(App& app, const CommandEntry& entry, const nlohmann::json& json, const Responder& responder) {
    const bool spawned = app.runtime().spawn([&app, &entry, json, responder] {
        auto call = prepare<Args>(app, entry, json, responder);
        if (!call) return;
        responder.answer(run_body<Args>(Body, call->first, call->second));
    });
    if (!spawned) responder.error(RUNTIME_STOPPED_TEXT);
}

// The body is the job: it runs on a pool thread, and what it throws is the
// pool's "blocking task panicked", not a body failure.
template <class Args, CommandBody<Args> Body>
void hand_to_job(App& app, std::pair<CommandContext, Args> call, const Responder& responder) {
    app.runtime().run_blocking<JsonText>(
        [ctx = std::move(call.first), args = std::move(call.second)]() { return Body(ctx, args); },
        [responder](CommandResult result) { responder.answer(std::move(result)); });
}

template <class Args, CommandBody<Args> Body>
void run_blocking_task(App& app, const CommandEntry& entry, const nlohmann::json& json, const Responder& responder) {
    const bool spawned = app.runtime().spawn([&app, &entry, json, responder] {
        auto call = prepare<Args>(app, entry, json, responder);
        if (!call) return;
        hand_to_job<Args, Body>(app, std::move(*call), responder);
    });
    if (!spawned) responder.error(RUNTIME_STOPPED_TEXT);
}

// As run_blocking_task, but the shortcut may answer on the task first, and
// then no job runs.
template <class Args, CommandShortcut<Args> Shortcut, CommandBody<Args> Body>
void run_shortcut_or_blocking_task(App& app, const CommandEntry& entry, const nlohmann::json& json,
                                   const Responder& responder) {
    const bool spawned = app.runtime().spawn([&app, &entry, json, responder] {
        auto call = prepare<Args>(app, entry, json, responder);
        if (!call) return;
        if (auto answer = Shortcut(call->first, call->second)) {
            responder.answer(std::move(*answer));
            return;
        }
        hand_to_job<Args, Body>(app, std::move(*call), responder);
    });
    if (!spawned) responder.error(RUNTIME_STOPPED_TEXT);
}

}  // namespace detail

template <class Args, CommandBody<Args> Body>
constexpr CommandEntry immediate_entry(std::string_view name) {
    return {name, CommandKind::Immediate, &detail::run_immediate<Args, Body>};
}
template <class Args, CommandBody<Args> Body>
constexpr CommandEntry task_entry(std::string_view name) {
    return {name, CommandKind::Task, &detail::run_task<Args, Body>};
}
template <class Args, CommandBody<Args> Body>
constexpr CommandEntry blocking_entry(std::string_view name) {
    return {name, CommandKind::Blocking, &detail::run_blocking_task<Args, Body>};
}
template <class Args, CommandShortcut<Args> Shortcut, CommandBody<Args> Body>
constexpr CommandEntry blocking_entry(std::string_view name) {
    return {name, CommandKind::Blocking, &detail::run_shortcut_or_blocking_task<Args, Shortcut, Body>};
}

}  // namespace talven
