// install_update: installs the downloaded update. The body is a
// blocking-pool job.
#pragma once

#include "shell/command_context.h"

namespace talven {

CommandResult install_update_command(const CommandContext& ctx, const NoArgs& args);

}  // namespace talven
