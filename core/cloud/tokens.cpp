/*
 * Turns replies of the token endpoint into login sessions and keeps an access token usable. A code
 * exchange and a refresh differ in their form fields and error prefix: both go through
 * request_tokens, which posts the form, reads the JSON and hands it to session_from_reply. That
 * step stores an absolute expiry time, which fresh_access_token later compares with the clock to
 * decide whether to refresh. The session belongs to the caller and is overwritten only once a
 * refresh has succeeded.
 */
#include "cloud/tokens.h"

#include <fmt/format.h>

#include <limits>

namespace talven {

namespace {

int64_t now_ms_of(const DataApi& api) {
    return api.clock ? api.clock->now_ms() : system_clock()->now_ms();
}

// An overflow needs both operands to have the same sign, so the sign of b alone tells which end to
// clamp to.
int64_t saturating_add(int64_t a, int64_t b) {
    int64_t out;
    if (__builtin_add_overflow(a, b, &out)) {
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return out;
}

// Lifetime in ms from an integer `expires_in` (seconds) that fits int64;
// anything else gets the default. Beyond the range of ms it saturates.
int64_t lifetime_ms(const nlohmann::json& reply) {
    const std::optional<int64_t> seconds = json_key_int64(reply, "expires_in");
    if (!seconds) return DEFAULT_TOKEN_LIFETIME_MS;
    int64_t ms;
    // 3600 s gives 3600000 ms. Zero and negative counts are accepted too and give a session that
    // is already due for a refresh.
    if (__builtin_mul_overflow(*seconds, int64_t{1000}, &ms)) {
        return *seconds > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    }
    return ms;
}

}  // namespace

Result<LoginSession> session_from_reply(const nlohmann::json& reply, int64_t now_ms) {
    if (!reply.is_object()) return fail(std::string("no access token in the reply"));
    auto access = reply.find("access_token");
    if (access == reply.end() || !access->is_string()) return fail(std::string("no access token in the reply"));
    LoginSession session;
    session.access_token = access->get<std::string>();
    auto refresh = reply.find("refresh_token");
    if (refresh != reply.end() && refresh->is_string()) session.refresh_token = refresh->get<std::string>();
    session.expires_at = saturating_add(now_ms, lifetime_ms(reply));
    return session;
}

Result<LoginSession> request_tokens(const DataApi& api, const FormPairs& pairs) {
    auto body = data_api_request(api, DataApiRequest{TOKEN_PATH, {}, std::nullopt, pairs});
    if (!body) return fail(body.take_error());
    auto reply = read_json_body(body.value());
    if (!reply) return fail(reply.take_error());
    // The clock is read after the reply has arrived, so the lifetime counts from then and not from
    // the sending.
    return session_from_reply(reply.value(), now_ms_of(api));
}

std::string login_redirect_uri(uint16_t port) { return fmt::format("http://localhost:{}/callback", port); }

Result<LoginSession> exchange_code(const DataApi& api, const std::string& code, const std::string& verifier,
                                   const std::string& redirect_uri) {
    auto session = request_tokens(api, FormPairs{
                                           {"grant_type", "authorization_code"},
                                           {"client_id", api.client_id},
                                           {"redirect_uri", redirect_uri},
                                           {"code", code},
                                           {"code_verifier", verifier},
                                       });
    if (!session) return fail(fmt::format("Token exchange failed: {}", session.error()));
    return session;
}

Result<std::string> fresh_access_token(const DataApi& api, LoginSession& session) {
    // The first test below protects the second: for an expires_at near the int64 minimum,
    // subtracting the margin would overflow, so such a token counts as due without the
    // subtraction.
    const int64_t now = now_ms_of(api);
    // A token with exactly the margin left is still used.
    const bool due = session.expires_at < std::numeric_limits<int64_t>::min() + TOKEN_REFRESH_MARGIN_MS ||
                     now > session.expires_at - TOKEN_REFRESH_MARGIN_MS;
    // With expires_at 1000000, a call at 940000 still returns the stored token and one at 940001
    // refreshes.
    if (due) {
        if (!session.refresh_token) return fail(std::string("the login expired; log in again"));
        auto fresh = request_tokens(api, FormPairs{
                                             {"grant_type", "refresh_token"},
                                             {"refresh_token", *session.refresh_token},
                                             {"client_id", api.client_id},
                                         });
        if (!fresh) return fail(fmt::format("Token refresh failed: {}", fresh.error()));
        session = std::move(fresh.value());
    }
    return session.access_token;
}

}  // namespace talven
