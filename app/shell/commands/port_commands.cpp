/*
 * Bridges the page's port and modem calls to the engine's jobs: each body calls its job, waits for
 * it and turns the outcome into null, a JSON value or the job's error. Listing ports has two ways:
 * the simulated list answers first if it can, and otherwise the system's ports are read and
 * compared with the saved one. Both build their answer in port_list_json, so the page gets the
 * same form.
 */
#include "shell/commands/port_commands.h"

#include "engine/engine_control.h"
#include "platform/port_list.h"
#include "engine/modem_jobs.h"

namespace talven {

namespace {

// For jobs that have no value to give: success becomes null and the error text is passed on as it
// is.
CommandResult null_or_error(Result<void> outcome) {
    if (!outcome) return fail(outcome.take_error());
    return null_result();
}

// `in_use`: the entry that opens the saved port, marked so that the page
// shows it as chosen when the saved name is another name of that device.
CommandResult port_list_json(const std::vector<PortEntry>& ports, std::optional<size_t> in_use = std::nullopt) {
    // Made an array from the start, so that no ports gives [] and not null.
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (size_t i = 0; i < ports.size(); ++i) {
        nlohmann::ordered_json entry{{"path", ports[i].path}, {"details", ports[i].details}};
        // An empty `in_use` equals no index, so then no entry gets the key. Entries that aren't in
        // use lack it altogether; it is never false.
        if (in_use == i) entry["inUse"] = true;
        list.push_back(std::move(entry));
    }
    return json_result(list);
}

}  // namespace

// Returning nullopt sends the call on to list_ports_command as a job, so this must stay quick and
// must not block.
std::optional<CommandResult> simulated_port_list(const CommandContext& ctx, const NoArgs&) {
    if (!ctx.state->sim) return std::nullopt;
    return port_list_json({PortEntry{"sim", {"simulated modem"}}});
}

CommandResult list_ports_command(const CommandContext& ctx, const NoArgs&) {
    const AppState& state = *ctx.state;
    auto ports = list_ports_job(state.sysfs_root, state.dev_root);
    if (!ports) return fail(ports.take_error());
    // With no port saved, the empty text is what gets compared with the ports.
    const std::string saved = get_config(*state.engine).selectedPortPath.value_or("");
    return port_list_json(ports.value(), entry_in_use(ports.value(), saved, state.dev_root));
}

// The path and the manual flag go to the job unchecked; a refusal comes back as its error text.
CommandResult set_port_command(const CommandContext& ctx, const SetPortArgs& args) {
    return null_or_error(set_port_job(ctx.state->engine, args.path, args.manual));
}

CommandResult start_command(const CommandContext& ctx, const NoArgs&) {
    return null_or_error(start_job(ctx.state->engine));
}

CommandResult stop_command(const CommandContext& ctx, const NoArgs&) {
    (void)stop_job(ctx.state->engine);  // never fails: once it ran, the answer is null
    return null_result();
}

CommandResult read_modem_network_command(const CommandContext& ctx, const NoArgs&) {
    auto network = read_modem_network_job(ctx.state->engine);
    if (!network) return fail(network.take_error());
    // A bare number is valid JSON by itself: network 7 is answered as the text "7".
    return JsonText{std::to_string(network.value())};
}

CommandResult program_modem_network_command(const CommandContext& ctx, const ProgramModemNetworkArgs& args) {
    return null_or_error(program_modem_network_job(ctx.state->engine, args.network));
}

}  // namespace talven
