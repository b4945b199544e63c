/*
 * Runs install_update on the context's app and state and passes its error on unchanged; success
 * answers with null_result.
 */
#include "shell/update/install_update_command.h"

#include "shell/update/install_update.h"

namespace talven {

CommandResult install_update_command(const CommandContext& ctx, const NoArgs&) {
    auto installed = install_update(ctx.app, *ctx.state);
    if (!installed) return fail(installed.error());
    return null_result();
}

}  // namespace talven
