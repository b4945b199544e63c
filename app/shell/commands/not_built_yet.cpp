// Bodies whose commands are in the table but not built yet. Each answers
// "{command} is not built yet"; a body moves out of here into its own file when it is
// written.
#include "shell/update/install_update_command.h"

namespace talven {

namespace {
CommandResult not_built(const CommandContext& ctx) {
    return fail(std::string(ctx.command) + " is not built yet");
}
}  // namespace

// to update/install_update_command.cpp
CommandResult install_update_command(const CommandContext& ctx, const NoArgs&) { return not_built(ctx); }

}  // namespace talven
