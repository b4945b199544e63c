/*
 * Starts, cancels and forgets a login by working on the AuthState shared through the AppState.
 * Starting answers with the URL at once and doesn't wait for the outcome, while forgetting also
 * cancels what is pending.
 */
#include "shell/commands/login_commands.h"

#include "cloud/login.h"

namespace talven {

CommandResult login_start_command(const CommandContext& ctx, const NoArgs&) {
    auto started = login_start(ctx.state->auth);
    if (!started) return fail(started.take_error());
    const LoginStarted& s = started.value();
    return json_result(nlohmann::ordered_json{
        {"url", s.url}, {"openError", s.open_error ? nlohmann::ordered_json(*s.open_error) : nlohmann::ordered_json()}});
}

CommandResult login_cancel_command(const CommandContext& ctx, const NoArgs&) {
    cancel_pending_login(*ctx.state->auth);
    return null_result();
}

CommandResult login_forget_command(const CommandContext& ctx, const NoArgs&) {
    AuthState& auth = *ctx.state->auth;
    // Cancelled before login_session_mu is taken, so the cancel runs without this lock held.
    cancel_pending_login(auth);
    std::lock_guard lock(auth.login_session_mu);
    auth.login_session.reset();
    return null_result();
}

}  // namespace talven
