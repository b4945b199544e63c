// The browser login: OAuth 2 authorization code grant with PKCE (S256) and
// a callback server on 127.0.0.1 and [::1] (port AuthServices::login_port,
// built-in LOGIN_PORT, which the service knows the program's redirect
// address by).
//
// login_start cancels a waiting login, binds the server, builds the
// authorization URL, starts the thread "oauth" (run_login_callback, never
// joined) and opens the browser.
//
// The browser is not given the authorization URL itself: every local user
// can read a process's arguments (/proc/PID/cmdline), and that URL holds the
// state and the PKCE challenge. The opener gets a one-time start address on
// the callback server, "http://127.0.0.1:{port}/{random}", which any browser
// can open, sandboxed or not, and which goes to the browser by its scheme.
// It answers once, and only a client of this user's, with a redirect to the
// authorization URL. A client of another user's, or one whose owner cannot
// be told (its socket already closed, or no socket tables), is turned away
// (403) and the login goes on waiting for the real request; a second request
// of this user's ends the login (LoginOpenedTwice), since the state may then
// be in other hands. The thread answers the browser, exchanges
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
    // The one-time start address's path, and where it sends the browser.
    std::string start_path;
    std::string authorize_url;
};

struct LoginCancelled {};
struct LoginTimedOut {};
struct LoginProviderError {
    std::string value;
};
struct LoginTokenError {
    std::string text;
};
// The start address was asked for again: whoever came first holds the state.
struct LoginOpenedTwice {};
using LoginError = std::variant<LoginCancelled, LoginTimedOut, LoginProviderError, LoginTokenError, LoginOpenedTwice>;

std::string login_error_text(const LoginError& error);

// What login_start gives the page: the authorization URL, to offer for
// copying, and why the browser could not be opened, when it could not.
struct LoginStarted {
    std::string url;
    std::optional<std::string> open_error;
};

// Runs on the caller's (blocking) task.
Result<LoginStarted> login_start(const std::shared_ptr<AuthState>& app);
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
