// The browser login: OAuth 2 authorization code grant with PKCE (S256) and
// a callback server on 127.0.0.1 and [::1] (port AuthServices::login_port,
// built-in LOGIN_PORT, which the service knows the program's redirect
// address by).
//
// login_start cancels a waiting login, binds the server, builds the
// authorization URL, starts the thread "oauth" (run_login_callback, never
// joined) and opens the browser. The thread answers the browser, exchanges
// the code, reads the user and the clubs, stores the LoginSession and ends
// with exactly one "auth" event: {"state":"done","user","clubs"},
// {"state":"error","message"} or {"state":"cancelled"}.
//
// States: prepared → waiting → exchanging → reporting → ended. The
// PendingLogin stays in AuthState::login after its thread ended, until the
// next login_start or cancel_pending_login.
//
// Locks: AuthState::login_mu only to take or store the PendingLogin (and
// to set its flag); login_session_mu only to store the session. Neither is
// held while waiting or doing I/O. Codes, tokens and the verifier never go
// into the log, a page or an event.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>

#include "cloud/login_server.h"
#include "base/result.h"

namespace talven {

struct AuthState;

inline constexpr uint16_t LOGIN_PORT = 8765;
inline constexpr std::chrono::milliseconds LOGIN_TIMEOUT{300000};
inline constexpr std::chrono::milliseconds LOGIN_POLL_INTERVAL{250};
inline constexpr std::chrono::milliseconds PREVIOUS_LOGIN_WAIT{400};
inline constexpr const char* LOGIN_CALLBACK_PATH = "/callback";  // in login_redirect_uri
inline constexpr const char* LOGIN_SCOPE = "Club.list,fetch TimingDevice.list,fetch,update,create";
inline constexpr const char* LOGIN_PAGE_STYLE =
    "font-family:system-ui,sans-serif;padding:40px;max-width:520px;margin:auto;color:#222";

// What the browser was handed for one login, held until the login ends.
using OpenedLink = std::shared_ptr<void>;

// Holds a login's OpenedLink from the opener's return to the end of its
// thread, whichever comes first. Its lock is a leaf.
class OpenedLinkHold {
public:
    void keep(OpenedLink link);
    void release();

private:
    std::mutex mu_;
    bool released_ = false;
    OpenedLink link_;
};

struct PendingLogin {
    std::string url;
    std::shared_ptr<std::atomic<bool>> cancel;  // only ever set
};

// What the thread "oauth" owns.
struct LoginListener {
    LoginServer server;
    std::string state;
    std::string code_verifier;
    std::shared_ptr<std::atomic<bool>> cancel;
    std::shared_ptr<AuthState> app;
    std::string redirect_uri;
    std::shared_ptr<OpenedLinkHold> opened = std::make_shared<OpenedLinkHold>();
};

struct LoginCancelled {};
struct LoginTimedOut {};
struct LoginProviderError {
    std::string value;
};
struct LoginTokenError {
    std::string text;
};
using LoginError = std::variant<LoginCancelled, LoginTimedOut, LoginProviderError, LoginTokenError>;

std::string login_error_text(const LoginError& error);

// Runs on the caller's (blocking) task; returns the authorization URL.
Result<std::string> login_start(const std::shared_ptr<AuthState>& app);
void cancel_pending_login(AuthState& app);
// The body of the thread "oauth".
void run_login_callback(LoginListener listener);

// The authorization URL for a verifier's challenge and a state.
std::string authorization_url(const std::string& authorize_url, const std::string& client_id,
                              const std::string& redirect_uri, const std::string& code_challenge,
                              const std::string& state);
// The first value of a query parameter, decoded as form data; nullopt
// when the query has no such name.
std::optional<std::string> query_param(std::string_view query, std::string_view name);
// The body of the small HTML page the browser is shown.
std::string login_page_html(std::string_view title, std::string_view paragraph);

}  // namespace talven
