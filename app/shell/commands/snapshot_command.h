// snapshot: the whole state as the page draws it. Runs as a runtime task.
#pragma once

#include "shell/command_context.h"

namespace talven {

CommandResult snapshot_command(const CommandContext& ctx, const SnapshotArgs& args);

}  // namespace talven
