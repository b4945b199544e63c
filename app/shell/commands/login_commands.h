// The login commands: login_start (a task; answers {"url", "openError"}: the
// authorization URL to offer for copying, and null, or the text of why no
// browser could be opened; the outcome comes later as the "auth" event),
// login_cancel and login_forget (immediate).
#pragma once

#include "shell/command_context.h"

namespace talven {

CommandResult login_start_command(const CommandContext& ctx, const NoArgs& args);
CommandResult login_cancel_command(const CommandContext& ctx, const NoArgs& args);
CommandResult login_forget_command(const CommandContext& ctx, const NoArgs& args);

}  // namespace talven
