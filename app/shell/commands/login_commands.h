// The login commands: login_start (a task; the outcome comes later as the
// "auth" event), login_cancel and login_forget (immediate).
#pragma once

#include "shell/command_context.h"

namespace talven {

CommandResult login_start_command(const CommandContext& ctx, const NoArgs& args);
CommandResult login_cancel_command(const CommandContext& ctx, const NoArgs& args);
CommandResult login_forget_command(const CommandContext& ctx, const NoArgs& args);

}  // namespace talven
