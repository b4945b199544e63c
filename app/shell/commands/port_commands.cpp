#include "shell/commands/port_commands.h"

#include "engine/engine_control.h"
#include "platform/port_list.h"
#include "engine/modem_jobs.h"

namespace talven {

namespace {

CommandResult null_or_error(Result<void> outcome) {
    if (!outcome) return fail(outcome.take_error());
    return null_result();
}

CommandResult port_list_json(const std::vector<PortEntry>& ports) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const PortEntry& p : ports) list.push_back({{"path", p.path}, {"details", p.details}});
    return json_result(list);
}

}  // namespace

std::optional<CommandResult> simulated_port_list(const CommandContext& ctx, const NoArgs&) {
    if (!ctx.state->sim) return std::nullopt;
    return port_list_json({PortEntry{"sim", {"simulated modem"}}});
}

CommandResult list_ports_command(const CommandContext&, const NoArgs&) {
    auto ports = list_ports_job();
    if (!ports) return fail(ports.take_error());
    return port_list_json(ports.value());
}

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
    return JsonText{std::to_string(network.value())};
}

CommandResult program_modem_network_command(const CommandContext& ctx, const ProgramModemNetworkArgs& args) {
    return null_or_error(program_modem_network_job(ctx.state->engine, args.network));
}

}  // namespace talven
