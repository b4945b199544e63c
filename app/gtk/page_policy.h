// What the program's page may be and do: where it comes from, the security
// policy it is served under, and which calls from it are let through.
// Pure functions, no GTK, so they are checked headless.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talven::gtk {

// The page is served from this scheme and host only: talven://app/{path}.
inline constexpr std::string_view OWN_SCHEME = "talven";
inline constexpr std::string_view OWN_ORIGIN = "talven://app";
inline constexpr std::string_view START_PAGE = "talven://app/index.html";

// True for talven://app/... (scheme and host compared exactly as WebKit
// gives them, lower case) and nothing else.
bool is_own_page(std::string_view uri);

// The asset path of an own-page URI ("/index.html"), without query or
// fragment; "/" stands for "/index.html". Empty for any other URI.
std::string asset_path_of(std::string_view uri);

struct NoncedPage {
    std::string body;
    std::string policy;  // the Content-Security-Policy header's value
};

// Replaces every "__STYLE_NONCE__" in `body` with `style_nonce` and every
// "__SCRIPT_NONCE__" with `script_nonce` (in decimal), and adds
// 'nonce-{n}' to the "style-src" / "script-src" directive of `policy` for
// each placeholder kind that occurred. A policy without that directive is
// left as it is.
NoncedPage apply_nonces(std::string_view body, std::string_view policy, uint64_t style_nonce,
                        uint64_t script_nonce);

// A fresh random 64-bit number from the system's cryptographic source.
uint64_t fresh_nonce();

// How a call from a page is handled.
enum class CallRoute {
    Dispatch,  // one of the program's commands: to the dispatcher
    Listen,    // an event subscription the page holds
    Unlisten,
    Refused,
};

struct CallDecision {
    CallRoute route;
    std::string refusal;  // the error text when Refused
};

// Decides a call named `name` (`event` is the event name for a listen).
// `own_page` says that the call came through the bridge of the program's
// own page in the window "main". The program's commands and the
// subscriptions to "changed", "log", "auth" and "update-status" are let
// through only then; every other shell or plugin function ("plugin:...")
// is refused with a text that names it.
CallDecision decide_call(std::string_view name, std::string_view event, bool own_page);

}  // namespace talven::gtk
