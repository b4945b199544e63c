#include "shell/commands/snapshot_command.h"

#include "shell/snapshot.h"

namespace talven {

CommandResult snapshot_command(const CommandContext& ctx, const SnapshotArgs& args) {
    // Gathered under the Engine's locks; written after they are released.
    return JsonText{snapshot_json(gather_snapshot(*ctx.state->engine, args.openDevice))};
}

}  // namespace talven
