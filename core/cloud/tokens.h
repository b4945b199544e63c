// The login's tokens: the session a login leaves behind, the exchange of an
// authorization code, and the refresh of an access token before it runs out.
// Sessions live in memory only; nothing here writes a file or logs, and no
// token, code or verifier is put into an error text.
//
// Threads: each call blocks its thread while its one request runs (up to
// the data-API time-out); none takes a lock. The caller guards the session
// it passes to fresh_access_token.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "cloud/data_api.h"
#include "base/result.h"

namespace talven {

inline constexpr int64_t TOKEN_REFRESH_MARGIN_MS = 60000;
inline constexpr int64_t DEFAULT_TOKEN_LIFETIME_MS = 3600000;
inline constexpr const char* TOKEN_PATH = "/token";
// The login's callback address for a port: "http://localhost:{port}/callback".
// The authorization URL and the code exchange must carry the same text.
std::string login_redirect_uri(uint16_t port);

struct LoginSession {
    std::string access_token;
    std::optional<std::string> refresh_token;
    int64_t expires_at = 0;  // Unix ms
    bool operator==(const LoginSession&) const = default;
};

// A form POST to "/token"; the reply becomes a new session.
Result<LoginSession> request_tokens(const DataApi& api, const FormPairs& pairs);

// A token reply (already read as JSON) to a session, dated `now_ms`.
Result<LoginSession> session_from_reply(const nlohmann::json& reply, int64_t now_ms);

// "Token exchange failed: {}" on failure. `redirect_uri` is the one the
// authorization URL carried.
Result<LoginSession> exchange_code(const DataApi& api, const std::string& code, const std::string& verifier,
                                   const std::string& redirect_uri);

// The access token to use now. Within TOKEN_REFRESH_MARGIN_MS of expiry it
// refreshes first and replaces `session` whole; on failure ("the login
// expired; log in again", "Token refresh failed: {}") `session` is unchanged.
Result<std::string> fresh_access_token(const DataApi& api, LoginSession& session);

}  // namespace talven
