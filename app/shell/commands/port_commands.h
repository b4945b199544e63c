// The port, communication and modem-network commands. Each body is the job
// of a "task with blocking job" command: it runs on a blocking-pool thread,
// logs nothing itself and passes the job's error text on unchanged.
#pragma once

#include <optional>

#include "shell/command_context.h"

namespace talven {

// list_ports' answer on its task while the simulator runs: the one simulated
// port, with no job and no look at the system's ports. Nothing otherwise.
std::optional<CommandResult> simulated_port_list(const CommandContext& ctx, const NoArgs& args);
// The ports under the AppState's roots; the entry that opens the saved port
// carries "inUse": true (see entry_in_use).
CommandResult list_ports_command(const CommandContext& ctx, const NoArgs& args);
CommandResult set_port_command(const CommandContext& ctx, const SetPortArgs& args);
CommandResult start_command(const CommandContext& ctx, const NoArgs& args);
CommandResult stop_command(const CommandContext& ctx, const NoArgs& args);
CommandResult read_modem_network_command(const CommandContext& ctx, const NoArgs& args);
CommandResult program_modem_network_command(const CommandContext& ctx, const ProgramModemNetworkArgs& args);

}  // namespace talven
