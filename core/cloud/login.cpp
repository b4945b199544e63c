// The browser login and its thread "oauth".
#include "cloud/login.h"

#include <unistd.h>

#include <curl/curl.h>
#include <fmt/format.h>
#include <pthread.h>

#include <system_error>
#include <thread>

#include "base/utf8.h"
#include "cloud/auth_services.h"
#include "cloud/pkce.h"
#include "cloud/tokens.h"

namespace talven {

namespace {

using SteadyClock = std::chrono::steady_clock;


// Also called from the catch blocks of the login thread, where an exception getting out would end
// the program, so thrown errors are swallowed along with failed results. An unset emitter means no
// event.
void emit_auth(const AuthState& app, const nlohmann::json& payload) {
    if (!app.services.emit_event) return;
    try {
        (void)app.services.emit_event("auth", payload);  // a failed emission is ignored
    } catch (...) {
    }
}

// Form-decodes one name or value: "+" is a blank, %XX a byte, then UTF-8
// with ill-formed bytes replaced.
std::string form_decode(std::string_view piece) {
    // Plus signs go first: a+b%2Bc becomes "a b+c". After the percent decoding a real plus could
    // no longer be told from a blank.
    std::string plus(piece);
    for (char& c : plus) {
        if (c == '+') c = ' ';
    }
    int len = 0;
    char* out = curl_easy_unescape(nullptr, plus.data(), static_cast<int>(plus.size()), &len);
    if (!out) return utf8_lossy(plus);
    // The length comes from libcurl, since %00 puts a NUL inside the decoded bytes.
    std::string bytes(out, static_cast<size_t>(len));
    curl_free(out);
    return utf8_lossy(bytes);
}

struct TargetUrl {
    std::string path;
    std::string query;  // without "?"; empty when there is none
};

// The request target read as "http://localhost{}"; nullopt when that is
// no URL.
std::optional<TargetUrl> parse_target(const std::string& target) {
    CURLU* url = curl_url();
    if (!url) return std::nullopt;
    std::optional<TargetUrl> out;
    // The fixed host completes the target for libcurl's parser. /x?state=s&code=c gives path /x
    // and query state=s&code=c, both still percent-encoded; without a query the second read fails
    // and query stays empty.
    const std::string full = "http://localhost" + target;
    if (curl_url_set(url, CURLUPART_URL, full.c_str(), 0) == CURLUE_OK) {
        char* path = nullptr;
        if (curl_url_get(url, CURLUPART_PATH, &path, 0) == CURLUE_OK && path) {
            out = TargetUrl{path, {}};
            curl_free(path);
            char* query = nullptr;
            if (curl_url_get(url, CURLUPART_QUERY, &query, 0) == CURLUE_OK && query) {
                out->query = query;
                curl_free(query);
            }
        }
    }
    curl_url_cleanup(url);
    return out;
}

void reply_page(LoginRequest& request, std::string_view title, std::string_view paragraph) {
    request.respond(200, "text/html; charset=utf-8", login_page_html(title, paragraph));
}

using LoginOutcome = std::variant<LoginSession, LoginError>;

// Serves requests one by one until one of them, the cancel flag, the deadline or a server error
// decides the login. Requests that decide nothing do not push the deadline back: it is fixed on
// entry and runs on the steady clock, so setting the system time has no effect.
LoginOutcome wait_for_callback(LoginListener& listener) {
    const AuthServices& services = listener.app->services;
    const auto deadline = SteadyClock::now() + services.login_timeout;
    bool start_served = false;
    for (;;) {
        if (listener.cancel->load()) return LoginCancelled{};
        const auto now = SteadyClock::now();
        if (now > deadline) return LoginTimedOut{};
        // The added millisecond and the rounding up make the last wait end past the deadline,
        // where the strict comparison above stops the login. With 10.4 ms left and a longer poll
        // interval the wait is 11.4 ms, rounded to 12. Earlier on the poll interval caps it, which
        // bounds how long a cancel goes unseen.
        auto wait = std::min<SteadyClock::duration>(
            LOGIN_POLL_INTERVAL, deadline - now + std::chrono::milliseconds(1));
        auto next = listener.server.next_request(std::chrono::ceil<std::chrono::milliseconds>(wait));
        if (!next) return LoginTokenError{next.take_error()};
        if (!next.value()) continue;
        LoginRequest request = std::move(*next.value());

        auto url = parse_target(request.target());
        if (!url) continue;  // the request goes out answered 500
        if (url->path == listener.start_path) {
            // Only this user's client learns the state. Another user's is
            // turned away; so is a request whose owner cannot be told (its
            // socket already closed: a prefetch, a cancelled navigation; or
            // no socket tables to read). Neither ends the login or uses up
            // the address, so the browser's real request still logs in.
            const PeerOwner owner = request.peer_owner();
            if (owner.kind == PeerOwner::Kind::User && owner.uid != ::geteuid()) {
                request.respond(403, "text/html; charset=utf-8",
                                login_page_html("Not your login",
                                                "This login was started by another user of this computer."));
                continue;
            }
            if (owner.kind != PeerOwner::Kind::User) {
                request.respond(403, "text/html; charset=utf-8",
                                login_page_html("Login not checked",
                                                "The Talven App could not tell who opened this page. Open it "
                                                "again from the Talven App."));
                continue;
            }
            // Only requests that passed the owner check get here. The first is sent on to the
            // authorize URL; a second ends the login, so the first tab's callback finds no
            // listener any more.
            if (!start_served) {
                start_served = true;
                request.redirect(listener.authorize_url);
                continue;
            }
            reply_page(request, "Login opened twice",
                       "This login was opened twice, so it was stopped. Go back to the Talven App and click "
                       "Authorize again.");
            return LoginOpenedTwice{};
        }
        // Browsers also ask for things such as an icon; these must not end the login.
        if (url->path != LOGIN_CALLBACK_PATH) {
            request.respond(404);
            continue;
        }
        // The state is checked before anything the request carries is used.
        auto state = query_param(url->query, "state");
        // A tab left from an earlier login carries the earlier state. It gets a page but the wait
        // goes on, and since this precedes the error check, its error cannot end the present login
        // either.
        if (!state || *state != listener.state) {
            reply_page(request, "Login expired",
                       "This login link is out of date. Go back to the Talven App and click Authorize again.");
            continue;
        }
        if (auto error = query_param(url->query, "error")) {
            reply_page(request, "Login cancelled", "You can close this window.");
            return LoginProviderError{std::move(*error)};
        }
        if (auto code = query_param(url->query, "code")) {
            // The browser gets its page before the exchange, so it does not wait on that request;
            // a failed exchange is reported by the event instead. The verifier must be the one
            // whose challenge went into the authorize URL, and redirect_uri the same text sent
            // there.
            reply_page(request, "Logged in", "You can close this window and return to the Talven App.");
            auto session = exchange_code(services.data_api(), *code, listener.code_verifier, listener.redirect_uri);
            if (!session) return LoginTokenError{session.take_error()};
            return std::move(session.value());
        }
        // The state was right but there is neither error nor code; the login stays open.
        request.respond(400);
    }
}

// The user of the access token, or null when it cannot be read.
nlohmann::json read_user(const DataApi& api, const std::string& access_token) {
    auto body = data_api_request(api, DataApiRequest{"/User/me", {}, access_token, std::nullopt});
    if (!body) return nullptr;
    auto reply = read_json_body(body.value());
    if (!reply) return nullptr;
    nlohmann::json user = nlohmann::json::object();
    auto name = json_key_text(reply.value(), "name");
    auto email = json_key_text(reply.value(), "email");
    user["name"] = name ? nlohmann::json(*name) : nlohmann::json(nullptr);
    user["email"] = email ? nlohmann::json(*email) : nlohmann::json(nullptr);
    return user;
}

// After a successful exchange: user, clubs, the stored session, the event.
nlohmann::json finish_login(AuthState& app, LoginSession session) {
    // Builds the payload that run_login_callback emits. Of the requests here, only the token and
    // the club list can turn it into an error; an unreadable user goes out as null.
    log_to(app.services.logger, LogLevel::Success, "Successfully authorized with Moxen!");
    const DataApi api = app.services.data_api();
    nlohmann::json user = nullptr;
    std::vector<Club> clubs;
    std::optional<std::string> clubs_error;

    auto token = fresh_access_token(api, session);
    if (!token) {
        clubs_error = token.take_error();
    } else {
        user = read_user(api, token.value());
        if (!user.is_null()) {
            std::string shown = "User";
            if (user["name"].is_string()) {
                shown = user["name"].get<std::string>();
            } else if (user["email"].is_string()) {
                shown = user["email"].get<std::string>();
            }
            log_to(app.services.logger, LogLevel::Success, fmt::format("Authenticated as: {}", shown));
        }
        auto list = fetch_clubs(api, token.value());
        if (list) {
            clubs = std::move(list.value());
            log_to(app.services.logger, LogLevel::Success, fmt::format("Loaded {} club(s)", clubs.size()));
        } else {
            clubs_error = list.take_error();
        }
    }
    {
        // Stored late, because fresh_access_token may have changed the session, and locked only
        // once the network calls are over. A failed club list does not prevent it: the login
        // itself holds, and club_pin_job can use it.
        std::lock_guard lock(app.login_session_mu);
        app.login_session = std::move(session);
    }
    if (clubs_error) {
        log_to(app.services.logger, LogLevel::Error, fmt::format("Failed to fetch clubs: {}", *clubs_error));
        return nlohmann::json{{"state", "error"},
                              {"message", fmt::format("Logged in, but couldn't load your clubs ({}).", *clubs_error)}};
    }
    // Made an array up front, so a login without clubs sends [] and not null.
    nlohmann::json list = nlohmann::json::array();
    for (const auto& c : clubs) list.push_back(nlohmann::json{{"uuid", c.uuid}, {"name", c.name}});
    return nlohmann::json{{"state", "done"}, {"user", user}, {"clubs", list}};
}

}  // namespace

// std::visit needs an overload for each alternative, so a new kind of error does not compile until
// it has a text here. run_login_callback handles a cancel before it asks for a text.
std::string login_error_text(const LoginError& error) {
    struct Visitor {
        std::string operator()(const LoginCancelled&) const { return "login cancelled"; }
        std::string operator()(const LoginTimedOut&) const {
            return "The login wasn't finished. Click Authorize to try again.";
        }
        std::string operator()(const LoginProviderError& e) const {
            if (e.value == "access_denied") return "Login was cancelled in the browser.";
            return fmt::format("Login failed ({}).", e.value);
        }
        std::string operator()(const LoginTokenError& e) const { return e.text; }
        std::string operator()(const LoginOpenedTwice&) const { return "This login was opened twice; start it again"; }
    };
    return std::visit(Visitor{}, error);
}

std::string login_page_html(std::string_view title, std::string_view paragraph) {
    // Title and paragraph go in as HTML, so a caller must pass them already escaped; the callers
    // here pass fixed texts.
    return fmt::format(
        "<!doctype html><meta charset=\"utf-8\"><title>{}</title><body style=\"{}\"><h1>{}</h1><p>{}</p></body>",
        title, LOGIN_PAGE_STYLE, title, paragraph);
}

// Names are compared after decoding and the first match wins. Each piece splits at its first =, so
// flag&code=a=b&code=c gives a=b for code and an empty text, not nullopt, for flag.
std::optional<std::string> query_param(std::string_view query, std::string_view name) {
    while (!query.empty()) {
        size_t amp = query.find('&');
        std::string_view piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        if (piece.empty()) continue;
        size_t eq = piece.find('=');
        std::string_view raw_name = piece.substr(0, eq);
        std::string_view raw_value = eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        if (form_decode(raw_name) == name) return form_decode(raw_value);
    }
    return std::nullopt;
}

std::string authorization_url(const std::string& authorize_url, const std::string& client_id,
                              const std::string& redirect_uri, const std::string& code_challenge,
                              const std::string& state) {
    // authorize_url must not bring a query of its own, because the ? is added here. Only the
    // challenge goes out; the verifier itself is kept for exchange_code.
    return fmt::format("{}?{}", authorize_url,
                       form_urlencode(FormPairs{
                           {"client_id", client_id},
                           {"redirect_uri", redirect_uri},
                           {"response_type", "code"},
                           {"scope", LOGIN_SCOPE},
                           {"code_challenge", code_challenge},
                           {"code_challenge_method", "S256"},
                           {"state", state},
                       }));
}

void cancel_pending_login(AuthState& app) {
    std::lock_guard lock(app.login_mu);
    // The login thread holds the same flag and, if still waiting, sees it at its next poll and
    // emits the cancelled event. This call does not wait for that.
    if (app.login) app.login->cancel->store(true);
    app.login.reset();
}

Result<LoginStarted> login_start(const std::shared_ptr<AuthState>& app) {
    const AuthServices& services = app->services;

    // Taking the earlier login out under the lock and waiting outside it keeps login_mu free
    // during the sleep.
    std::optional<PendingLogin> previous;
    {
        std::lock_guard lock(app->login_mu);
        previous.swap(app->login);
    }
    if (previous) {
        previous->cancel->store(true);
        // Long enough for the earlier thread to see its flag and free the port.
        if (services.async_sleep) {
            services.async_sleep(services.previous_login_wait);
        } else {
            std::this_thread::sleep_for(services.previous_login_wait);
        }
        previous.reset();
    }

    // The wait above is a pause, not a join: if the earlier thread still has the port, listen
    // fails and the caller gets the error.
    auto server = LoginServer::listen(services.login_port);
    if (!server) {
        return fail(fmt::format("couldn't listen for the login on port {} ({})", services.login_port, server.error()));
    }
    std::string redirect_uri = login_redirect_uri(services.login_port);

    std::string code_verifier = random_token();
    std::string state = random_token();
    const std::string url = authorization_url(services.hosts.authorize_url, services.hosts.oauth_client_id,
                                              redirect_uri, code_challenge(code_verifier), state);
    std::string start_path = "/" + random_token();
    // Built now, because the server and start_path are moved into the listener below. The browser
    // opens this local address first and wait_for_callback sends it on to url.
    const std::string start_url = fmt::format("http://127.0.0.1:{}{}", server.value().port(), start_path);
    auto cancel = std::make_shared<std::atomic<bool>>(false);

    try {
        LoginListener listener{std::move(server.value()), std::move(state), std::move(code_verifier), cancel, app,
                               std::move(redirect_uri), std::move(start_path), url};
        // The closure is mutable so that the listener can be moved out of it. Nothing joins the
        // thread; it ends by itself after a callback, cancel, time-out or error.
        std::thread thread([listener = std::move(listener)]() mutable {
            pthread_setname_np(pthread_self(), "oauth");
            run_login_callback(std::move(listener));
        });
        thread.detach();
    } catch (const std::system_error& e) {
        return fail(std::string(e.what()));
    }

    // The server is already listening, so the browser can connect at once. A failed opener does
    // not stop the login: the thread keeps waiting and the caller gets url with open_error to copy
    // by hand.
    Result<void> opened = services.open_in_browser ? services.open_in_browser(start_url)
                                                   : Result<void>(fail(std::string("no link opener")));
    if (opened) {
        log_to(app->services.logger, LogLevel::Info, "Opened the Moxen login in the browser; waiting for it to finish");
    } else {
        log_to(app->services.logger, LogLevel::Warn,
               fmt::format("Couldn't open a browser ({}); copy the login link instead", opened.error()));
    }

    {
        std::lock_guard lock(app->login_mu);
        app->login = PendingLogin{url, cancel};
    }
    LoginStarted started{url, std::nullopt};
    if (!opened) started.open_error = opened.error();
    return started;
}

void run_login_callback(LoginListener listener) {
    std::shared_ptr<AuthState> app = listener.app;
    try {
        LoginOutcome outcome = wait_for_callback(listener);
        // Closed before finish_login, whose requests can take a while, so the port is free for
        // another login meanwhile.
        listener.server.close();

        nlohmann::json payload;
        if (auto* session = std::get_if<LoginSession>(&outcome)) {
            payload = finish_login(*app, std::move(*session));
        } else {
            const auto& error = std::get<LoginError>(outcome);
            // A cancel was asked for, so it is neither logged nor reported as an error.
            if (std::holds_alternative<LoginCancelled>(error)) {
                payload = nlohmann::json{{"state", "cancelled"}};
            } else {
                const std::string text = login_error_text(error);
                log_to(app->services.logger, LogLevel::Error, fmt::format("Login failed: {}", text));
                payload = nlohmann::json{{"state", "error"}, {"message", text}};
            }
        }
        emit_auth(*app, payload);
    } catch (const std::exception& e) {
        // The exception may come before or after the close above, so close has to bear a second
        // call. Nothing may leave this function: an exception out of a thread's function ends the
        // program.
        listener.server.close();
        log_to(app->services.logger, LogLevel::Error, fmt::format("Login failed: {}", e.what()));
        emit_auth(*app, nlohmann::json{{"state", "error"}, {"message", e.what()}});
    } catch (...) {
        listener.server.close();
        emit_auth(*app, nlohmann::json{{"state", "error"}, {"message", "the login stopped unexpectedly"}});
    }
}

}  // namespace talven
