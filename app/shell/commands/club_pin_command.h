// club_pin: the chosen club's name and device PIN from the cloud service.
// The body is a blocking-pool job.
#pragma once

#include "shell/command_context.h"

namespace talven {

CommandResult club_pin_command(const CommandContext& ctx, const ClubPinArgs& args);

}  // namespace talven
