/*
 * Finds a command by name in a fixed table and runs its row, whose function pointer already holds
 * the argument type, the body and the kind of thread. A call goes from dispatch through
 * find_command to run_entry, and from there into the runner templates, which answer through the
 * Responder. The table is constant and lives as long as the program, which the task rows need
 * because they keep a reference to their row until the worker runs.
 */
#include "shell/dispatcher.h"

#include <fmt/format.h>

#include <exception>

#include "shell/command_runner.h"
#include "shell/commands/club_change.h"
#include "shell/commands/club_pin_command.h"
#include "shell/commands/immediate_commands.h"
#include "shell/commands/login_commands.h"
#include "shell/commands/port_commands.h"
#include "shell/commands/snapshot_command.h"
#include "shell/update/install_update_command.h"

namespace talven {

namespace {

// The page's commands. The bodies live with their areas (see the headers).
constexpr std::array<CommandEntry, COMMAND_COUNT> COMMANDS{{
    immediate_entry<LogArgs, log_command>("log"),
    immediate_entry<NoArgs, logs_command>("logs"),
    immediate_entry<NoArgs, app_info_command>("app_info"),
    task_entry<SnapshotArgs, snapshot_command>("snapshot"),
    blocking_entry<NoArgs, simulated_port_list, list_ports_command>("list_ports"),
    blocking_entry<SetPortArgs, set_port_command>("set_port"),
    blocking_entry<NoArgs, start_command>("start"),
    blocking_entry<NoArgs, stop_command>("stop"),
    immediate_entry<NoArgs, pause_command>("pause"),
    immediate_entry<NoArgs, resume_command>("resume"),
    immediate_entry<RequestSyncArgs, request_sync_command>("request_sync"),
    immediate_entry<SetMaxDevicesArgs, set_max_devices_command>("set_max_devices"),
    immediate_entry<SetHostArgs, set_host_command>("set_host"),
    immediate_entry<SetClubArgs, change_club>("set_club"),
    blocking_entry<ClubPinArgs, club_pin_command>("club_pin"),
    task_entry<NoArgs, login_start_command>("login_start"),
    immediate_entry<NoArgs, login_cancel_command>("login_cancel"),
    immediate_entry<NoArgs, login_forget_command>("login_forget"),
    blocking_entry<NoArgs, read_modem_network_command>("read_modem_network"),
    blocking_entry<ProgramModemNetworkArgs, program_modem_network_command>("program_modem_network"),
    immediate_entry<SetThemeArgs, set_theme_command>("set_theme"),
    immediate_entry<SetAlwaysOnTopArgs, set_always_on_top_command>("set_always_on_top"),
    immediate_entry<OpenUrlArgs, open_url_command>("open_url"),
    immediate_entry<CopyTextArgs, copy_text_command>("copy_text"),
    blocking_entry<NoArgs, install_update_command>("install_update"),
    immediate_entry<NoArgs, update_status_command>("update_status"),
    immediate_entry<NoArgs, close_anyway_command>("close_anyway"),
}};

}  // namespace

// For "logs" and "bad value" this gives: command "logs" failed unexpectedly (bad value).
std::string unexpected_command_text(std::string_view command, const char* what) {
    return fmt::format("command \"{}\" failed unexpectedly ({})", command, what);
}

const std::array<CommandEntry, COMMAND_COUNT>& command_table() { return COMMANDS; }

// Looks through the rows in order and returns the first match, so a name entered twice would only
// reach its first row. The pointer leads into the constant table and stays valid; callers don't
// own it.
const CommandEntry* find_command(std::string_view name) {
    for (const CommandEntry& entry : COMMANDS) {
        if (entry.name == name) return &entry;
    }
    return nullptr;
}

void dispatch(App& app, std::string_view name, nlohmann::json args, Responder responder) {
    const CommandEntry* entry = find_command(name);
    if (!entry) {
        // Answered here because no row exists that could do it; without this the page would get no
        // answer to its call.
        responder.error(unknown_command_text(name));
        return;
    }
    run_entry(app, *entry, std::move(args), std::move(responder));
}

// The last net for exceptions on the calling thread, such as one thrown while an immediate row
// reads its arguments or a task row is being spawned. What an immediate or task body throws has
// already become an answer in run_body, and what happens later on a worker or pool thread doesn't
// pass through here.
void run_entry(App& app, const CommandEntry& entry, nlohmann::json args, Responder responder) {
    try {
        // The row gets references to this function's own `args` and `responder`, which end with
        // the call; the task rows therefore copy both into their lambda.
        entry.run(app, entry, args, responder);
    } catch (const std::exception& e) {
        responder.error(unexpected_command_text(entry.name, e.what()));  // ignored when already answered
    } catch (...) {
        responder.error(unexpected_command_text(entry.name, "unknown error"));
    }
}

}  // namespace talven
