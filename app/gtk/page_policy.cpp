/*
 * Decides from plain strings what the page may load and call, keeping no state between calls. The
 * own-page test also guards the path lookup, so a foreign URI yields an empty path. Nonces go into
 * the body first, and what was found there decides which policy directives change, so the returned
 * body and policy belong together. Call decisions rely on the caller's own_page flag.
 */
#include "gtk/page_policy.h"

#include <array>

#include <sodium.h>

namespace talven::gtk {

namespace {

// Replaces every `token` in `text`; returns whether there was one.
bool replace_all(std::string& text, std::string_view token, const std::string& value) {
    bool found = false;
    size_t at = 0;
    while ((at = text.find(token, at)) != std::string::npos) {
        text.replace(at, token.size(), value);
        // Searching resumes after the inserted value, so a value holding the token cannot loop
        // forever.
        at += value.size();
        found = true;
    }
    return found;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Appends `source` to the directive `name` of a policy (directives are
// separated by ';', the name is the first word of each).
std::string add_source(std::string_view policy, std::string_view name, const std::string& source) {
    std::string out;
    bool done = false;
    size_t start = 0;
    while (start <= policy.size()) {
        size_t end = policy.find(';', start);
        if (end == std::string_view::npos) end = policy.size();
        std::string_view part = policy.substr(start, end - start);
        std::string_view word = trim(part);
        word = word.substr(0, word.find(' '));
        out += part;
        // Only the first matching directive is extended: "default-src 'self'; style-src 'self'"
        // with name "style-src" and source "'nonce-7'" ends in "style-src 'self' 'nonce-7'".
        if (!done && word == name) {
            // Keep the directive's own trailing blanks out of the middle.
            while (!out.empty() && out.back() == ' ') out.pop_back();
            out += ' ';
            out += source;
            done = true;
        }
        // The last part ends here, before a ';' the input did not have is added.
        if (end == policy.size()) break;
        out += ';';
        start = end + 1;
    }
    return out;
}

}  // namespace

bool is_own_page(std::string_view uri) {
    return uri.starts_with(OWN_ORIGIN) && uri.substr(OWN_ORIGIN.size()).starts_with('/');
}

std::string asset_path_of(std::string_view uri) {
    if (!is_own_page(uri)) return {};
    std::string_view path = uri.substr(OWN_ORIGIN.size());
    size_t cut = path.find_first_of("?#");
    if (cut != std::string_view::npos) path = path.substr(0, cut);
    if (path == "/") return "/index.html";
    return std::string(path);
}

NoncedPage apply_nonces(std::string_view body, std::string_view policy, uint64_t style_nonce,
                        uint64_t script_nonce) {
    NoncedPage page{std::string(body), std::string(policy)};
    std::string style = std::to_string(style_nonce);
    std::string script = std::to_string(script_nonce);
    // Added only when the body uses it, since a nonce makes browsers ignore 'unsafe-inline' in
    // that directive.
    if (replace_all(page.body, "__STYLE_NONCE__", style)) {
        page.policy = add_source(page.policy, "style-src", "'nonce-" + style + "'");
    }
    if (replace_all(page.body, "__SCRIPT_NONCE__", script)) {
        page.policy = add_source(page.policy, "script-src", "'nonce-" + script + "'");
    }
    return page;
}

uint64_t fresh_nonce() {
    uint64_t n = 0;
    randombytes_buf(&n, sizeof n);
    return n;
}

CallDecision decide_call(std::string_view name, std::string_view event, bool own_page) {
    std::string called(name);
    if (!own_page) {
        return {CallRoute::Refused, called + " not allowed: only the program's own page may call it"};
    }
    // Other names pass unchecked here; whether such a command exists is left to the dispatcher.
    if (!name.starts_with("plugin:")) return {CallRoute::Dispatch, {}};
    static constexpr std::array<std::string_view, 5> EVENTS{"changed", "log", "auth", "update-status",
                                                            "close-refused"};
    bool known_event = false;
    for (std::string_view e : EVENTS) known_event = known_event || e == event;
    if (name == "plugin:event|listen" && known_event) return {CallRoute::Listen, {}};
    if (name == "plugin:event|unlisten" && known_event) return {CallRoute::Unlisten, {}};
    return {CallRoute::Refused, called + " not allowed: the page has no permission for it"};
}

}  // namespace talven::gtk
