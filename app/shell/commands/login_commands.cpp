#include "shell/commands/login_commands.h"

#include "cloud/login.h"

namespace talven {

CommandResult login_start_command(const CommandContext& ctx, const NoArgs&) {
    auto url = login_start(ctx.state->auth);
    if (!url) return fail(url.take_error());
    return json_result(nlohmann::json(url.value()));
}

CommandResult login_cancel_command(const CommandContext& ctx, const NoArgs&) {
    cancel_pending_login(*ctx.state->auth);
    return null_result();
}

CommandResult login_forget_command(const CommandContext& ctx, const NoArgs&) {
    AuthState& auth = *ctx.state->auth;
    cancel_pending_login(auth);
    std::lock_guard lock(auth.login_session_mu);
    auth.login_session.reset();
    return null_result();
}

}  // namespace talven
