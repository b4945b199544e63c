#include "shell/dispatcher.h"

#include <fmt/format.h>

#include <exception>

#include "shell/command_args.h"
#include "shell/command_context.h"
#include "shell/commands/club_change.h"
#include "shell/commands/club_pin_command.h"
#include "shell/commands/immediate_commands.h"
#include "shell/commands/login_commands.h"
#include "shell/commands/port_commands.h"
#include "shell/commands/snapshot_command.h"
#include "shell/update/install_update_command.h"

namespace talven {

namespace {

std::string unexpected_text(std::string_view command, const char* what) {
    return fmt::format("command \"{}\" failed unexpectedly ({})", command, what);
}

// Runs a body; an escaping exception becomes the call's error.
template <class Args>
CommandResult run_body(CommandBody<Args> body, const CommandContext& ctx, const Args& args) {
    try {
        return body(ctx, args);
    } catch (const std::exception& e) {
        return fail(unexpected_text(ctx.command, e.what()));
    } catch (...) {
        return fail(unexpected_text(ctx.command, "unknown error"));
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

template <class Args, CommandBody<Args> Body>
void run_blocking_task(App& app, const CommandEntry& entry, const nlohmann::json& json, const Responder& responder) {
    const bool spawned = app.runtime().spawn([&app, &entry, json, responder] {
        auto call = prepare<Args>(app, entry, json, responder);
        if (!call) return;
        // The body is the job: it runs on a pool thread, and what it throws
        // is the pool's "blocking task panicked", not a body failure.
        app.runtime().run_blocking<JsonText>(
            [ctx = call->first, args = std::move(call->second)]() { return Body(ctx, args); },
            [responder](CommandResult result) { responder.answer(std::move(result)); });
    });
    if (!spawned) responder.error(RUNTIME_STOPPED_TEXT);
}

template <class Args, CommandBody<Args> Body>
constexpr CommandEntry immediate(std::string_view name) {
    return {name, CommandKind::Immediate, &run_immediate<Args, Body>};
}
template <class Args, CommandBody<Args> Body>
constexpr CommandEntry task(std::string_view name) {
    return {name, CommandKind::Task, &run_task<Args, Body>};
}
template <class Args, CommandBody<Args> Body>
constexpr CommandEntry blocking(std::string_view name) {
    return {name, CommandKind::Blocking, &run_blocking_task<Args, Body>};
}

// The page's commands. The bodies live with their areas (see the headers).
constexpr std::array<CommandEntry, COMMAND_COUNT> COMMANDS{{
    immediate<LogArgs, log_command>("log"),
    immediate<NoArgs, logs_command>("logs"),
    immediate<NoArgs, app_info_command>("app_info"),
    task<SnapshotArgs, snapshot_command>("snapshot"),
    blocking<NoArgs, list_ports_command>("list_ports"),
    blocking<SetPortArgs, set_port_command>("set_port"),
    blocking<NoArgs, start_command>("start"),
    blocking<NoArgs, stop_command>("stop"),
    immediate<NoArgs, pause_command>("pause"),
    immediate<NoArgs, resume_command>("resume"),
    immediate<RequestSyncArgs, request_sync_command>("request_sync"),
    immediate<SetMaxDevicesArgs, set_max_devices_command>("set_max_devices"),
    immediate<SetHostArgs, set_host_command>("set_host"),
    immediate<SetClubArgs, set_club_command>("set_club"),
    blocking<ClubPinArgs, club_pin_command>("club_pin"),
    task<NoArgs, login_start_command>("login_start"),
    immediate<NoArgs, login_cancel_command>("login_cancel"),
    immediate<NoArgs, login_forget_command>("login_forget"),
    blocking<NoArgs, read_modem_network_command>("read_modem_network"),
    blocking<ProgramModemNetworkArgs, program_modem_network_command>("program_modem_network"),
    immediate<SetThemeArgs, set_theme_command>("set_theme"),
    immediate<SetAlwaysOnTopArgs, set_always_on_top_command>("set_always_on_top"),
    immediate<OpenUrlArgs, open_url_command>("open_url"),
    immediate<CopyTextArgs, copy_text_command>("copy_text"),
    blocking<NoArgs, install_update_command>("install_update"),
    immediate<NoArgs, update_status_command>("update_status"),
}};

}  // namespace

const std::array<CommandEntry, COMMAND_COUNT>& command_table() { return COMMANDS; }

const CommandEntry* find_command(std::string_view name) {
    for (const CommandEntry& entry : COMMANDS) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

void dispatch(App& app, std::string_view name, nlohmann::json args, Responder responder) {
    const CommandEntry* entry = find_command(name);
    if (!entry) {
        responder.error(unknown_command_text(name));
        return;
    }
    try {
        entry->run(app, *entry, args, responder);
    } catch (const std::exception& e) {
        responder.error(unexpected_text(entry->name, e.what()));  // ignored when already answered
    } catch (...) {
        responder.error(unexpected_text(entry->name, "unknown error"));
    }
}

}  // namespace talven
