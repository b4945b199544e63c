// Bodies whose commands are in the table but not built yet. Each answers
// NOT_BUILT_TEXT; a body moves out of here into its own file when it is
// written.
#include "shell/commands/club_pin_command.h"
#include "shell/commands/port_commands.h"
#include "shell/update/install_update_command.h"

namespace talven {

namespace {
CommandResult not_built(const CommandContext& ctx) {
    return fail(std::string(ctx.command) + " is not built yet");
}
}  // namespace

// to port_commands.cpp
CommandResult list_ports_command(const CommandContext& ctx, const NoArgs&) { return not_built(ctx); }
CommandResult set_port_command(const CommandContext& ctx, const SetPortArgs&) { return not_built(ctx); }
CommandResult start_command(const CommandContext& ctx, const NoArgs&) { return not_built(ctx); }
CommandResult stop_command(const CommandContext& ctx, const NoArgs&) { return not_built(ctx); }
CommandResult read_modem_network_command(const CommandContext& ctx, const NoArgs&) { return not_built(ctx); }
CommandResult program_modem_network_command(const CommandContext& ctx, const ProgramModemNetworkArgs&) {
    return not_built(ctx);
}

// to club_pin_command.cpp
CommandResult club_pin_command(const CommandContext& ctx, const ClubPinArgs&) { return not_built(ctx); }

// to update/install_update_command.cpp
CommandResult install_update_command(const CommandContext& ctx, const NoArgs&) { return not_built(ctx); }

}  // namespace talven
