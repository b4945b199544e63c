/*
 * Answers the page's short calls by passing them to the engine, its logger or the shell window,
 * and turns a refusal from these into the call's error text. The bodies run one after another on
 * the main thread, so whatever they wait for holds up the window too. Shared flags are read or
 * written in short lock scopes, and logging, notifying and building the JSON come after the lock
 * is released. Where a setting also affects the window, the engine gets it first.
 */
#include "shell/commands/immediate_commands.h"

#include <fmt/format.h>
#include <sys/utsname.h>

#include "base/white_space.h"
#include "shell/log_entry_json.h"

namespace talven {

namespace {

// An unknown word is logged as Info rather than refused.
LogLevel level_of(const std::string& word) {
    if (word == "success") return LogLevel::Success;
    if (word == "warn") return LogLevel::Warn;
    if (word == "error") return LogLevel::Error;
    return LogLevel::Info;
}

// Falls back to "unknown" both when uname fails and when it gives an empty name.
std::string machine_arch() {
    struct utsname names {};
    if (uname(&names) == 0 && names.machine[0] != '\0') return names.machine;
    return "unknown";
}

bool starts_with_ascii_ci(std::string_view text, std::string_view prefix) {
    if (text.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

}  // namespace

CommandResult log_command(const CommandContext& ctx, const LogArgs& args) {
    ctx.state->engine->logger->log(level_of(args.level), args.message);
    return null_result();
}

// The entries are serialized to JSON text already, so they are wrapped as they are, without
// passing through json_result.
CommandResult logs_command(const CommandContext& ctx, const NoArgs&) {
    return JsonText{serialize_log_entries(ctx.state->engine->logger->log_entries())};
}

CommandResult app_info_command(const CommandContext& ctx, const NoArgs&) {
    // Asked of the system on the first call only; later calls reuse the text.
    static const std::string arch = machine_arch();
    nlohmann::ordered_json info{
        {"version", APP_VERSION}, {"os", "linux"}, {"arch", arch}, {"simulate", ctx.state->sim != nullptr},
        {"updates", true},
        {"keepOnTop", ctx.app.shell().keeps_above()}};
    return json_result(info);
}

// The flag is set before the warning is logged and the page told, so a state read after the notice
// already shows the pause.
CommandResult pause_command(const CommandContext& ctx, const NoArgs&) {
    Engine& engine = *ctx.state->engine;
    {
        std::lock_guard lock(engine.run_mu);
        engine.run.paused = true;
    }
    engine.logger->warn("Modem paused: no commands will be sent");
    notify_changed(engine);
    return null_result();
}

CommandResult resume_command(const CommandContext& ctx, const NoArgs&) {
    ctx.state->engine->resume();
    return null_result();
}

CommandResult request_sync_command(const CommandContext& ctx, const RequestSyncArgs& args) {
    auto queued = ctx.state->engine->request_sync(args.keepTimes);
    if (!queued) return fail(queued.take_error());
    return null_result();
}

CommandResult set_max_devices_command(const CommandContext& ctx, const SetMaxDevicesArgs& args) {
    ctx.state->engine->set_max_devices(args.n);
    return null_result();
}

std::string host_address(std::string_view url) {
    std::string_view trimmed = trim_white_space(url);
    while (!trimmed.empty() && trimmed.back() == '/') trimmed.remove_suffix(1);
    const bool has_scheme = (trimmed.size() > 6 && starts_with_ascii_ci(trimmed, "http://")) ||
                            (trimmed.size() > 7 && starts_with_ascii_ci(trimmed, "https://"));
    if (has_scheme) return std::string(trimmed);
    return fmt::format("http://{}", trimmed);
}

CommandResult set_host_command(const CommandContext& ctx, const SetHostArgs& args) {
    Engine& engine = *ctx.state->engine;
    // The same cleaned address is stored and logged, so the log shows what is really in the
    // settings and not what was typed.
    const std::string address = host_address(args.url);
    change_settings(engine, [&](Config& c) { c.apiUrl = address; });
    engine.logger->info(fmt::format("Times will be sent to {}", address));
    notify_changed(engine);
    return null_result();
}

// The engine has the theme before the window is tried: without a main window the answer is still
// null, and when the window refuses, the call fails although the engine was already given the
// choice.
CommandResult set_theme_command(const CommandContext& ctx, const SetThemeArgs& args) {
    ctx.state->engine->set_theme(args.theme);
    Shell& shell = ctx.app.shell();
    if (!shell.has_main_window()) return null_result();
    auto set = shell.set_theme(window_theme_for(args.theme));
    if (!set) return fail(set.take_error());
    return null_result();
}

// Same order as set_theme_command: an error here tells of the window only, after the engine was
// given the new value.
CommandResult set_always_on_top_command(const CommandContext& ctx, const SetAlwaysOnTopArgs& args) {
    ctx.state->engine->set_always_on_top(args.on);
    Shell& shell = ctx.app.shell();
    if (!shell.has_main_window()) return null_result();
    auto set = shell.set_keep_above(args.on);
    if (!set) return fail(set.take_error());
    return null_result();
}

CommandResult open_url_command(const CommandContext& ctx, const OpenUrlArgs& args) {
    if (args.url.size() < 8 || args.url.compare(0, 8, "https://") != 0) return fail(std::string(HTTPS_ONLY_TEXT));
    auto opened = ctx.app.shell().open_link(args.url);
    if (!opened) return fail(opened.take_error());
    return null_result();
}

CommandResult copy_text_command(const CommandContext& ctx, const CopyTextArgs& args) {
    auto copied = ctx.app.shell().write_clipboard(args.text);
    if (!copied) return fail(copied.take_error());
    return null_result();
}

CommandResult close_anyway_command(const CommandContext& ctx, const NoArgs&) {
    auto closed = ctx.app.shell().close_main_window();
    if (!closed) return fail(closed.take_error());
    return null_result();
}

// The status is copied under the update's lock and turned into JSON afterwards. While there is
// none, the answer is null.
CommandResult update_status_command(const CommandContext& ctx, const NoArgs&) {
    std::optional<UpdateStatus> status;
    {
        std::lock_guard lock(ctx.state->update.mu);
        status = ctx.state->update.status;
    }
    if (!status) return null_result();
    return json_result(nlohmann::ordered_json{{"state", status->state}, {"version", status->version}});
}

}  // namespace talven
