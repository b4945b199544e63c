// The browser login against the stand-in service, with this test acting as
// the browser on a free callback port of its own.
#include "cloud/login.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <grp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>

#include "cloud/auth_services.h"
#include "cloud_auth_stub.h"
#include "cloud_stub.h"
#include "cloud/pkce.h"
#include "platform/loopback_peer.h"
#include "temp_dir.h"

namespace talven {
namespace {

using testing::AuthStub;
using testing::BrowserReply;
using testing::CloudStub;
using testing::StubReply;
using testing::browser_get;

constexpr const char* CLIENT_ID = "3b0f6a52-8c1d-4e7f-9a2b-5c6d7e8f9a0b";

const std::string EXPIRED_PAGE =
    "<!doctype html><meta charset=\"utf-8\"><title>Login expired</title><body style=\"font-family:system-ui,"
    "sans-serif;padding:40px;max-width:520px;margin:auto;color:#222\"><h1>Login expired</h1><p>This login link "
    "is out of date. Go back to the Talven App and click Authorize again.</p></body>";
const std::string CANCELLED_PAGE =
    "<!doctype html><meta charset=\"utf-8\"><title>Login cancelled</title><body style=\"font-family:system-ui,"
    "sans-serif;padding:40px;max-width:520px;margin:auto;color:#222\"><h1>Login cancelled</h1><p>You can close "
    "this window.</p></body>";
const std::string LOGGED_IN_PAGE =
    "<!doctype html><meta charset=\"utf-8\"><title>Logged in</title><body style=\"font-family:system-ui,"
    "sans-serif;padding:40px;max-width:520px;margin:auto;color:#222\"><h1>Logged in</h1><p>You can close this "
    "window and return to the Talven App.</p></body>";

// ---- raw connections to the callback port --------------------------------------

int connect_login_port(uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// From an IPv6 socket to the IPv4 loopback (::ffff:127.0.0.1), as a
// browser on a dual-stack socket connects to 127.0.0.1.
int connect_login_port_mapped(uint16_t port) {
    int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_port = htons(port);
    if (fd < 0 || ::inet_pton(AF_INET6, "::ffff:127.0.0.1", &addr.sin6_addr) != 1 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        if (fd >= 0) ::close(fd);
        return -1;
    }
    return fd;
}

std::string get_request(const std::string& target) {
    return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
}

// Sends `request` on `fd` and reads until the server closes (bounded); closes fd.
std::string exchange_on(int fd, const std::string& request) {
    if (fd < 0) return "<no connection>";
    (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string reply;
    char buf[4096];
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 5000) <= 0) break;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        reply.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return reply;
}

// Sends `request` and reads until the server closes (bounded).
std::string raw_exchange(uint16_t port, const std::string& request) {
    return exchange_on(connect_login_port(port), request);
}

// Closes with a reset instead of an orderly shutdown.
void reset_close(int fd) {
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd);
}

// ---- the fixture -----------------------------------------------------------------

class LoginTest : public ::testing::Test {
protected:
    CloudStub stub;
    AuthStub auth{stub, "/data-api", CLIENT_ID};
    std::shared_ptr<Logger> logger = std::make_shared<Logger>(std::nullopt, false);
    std::shared_ptr<AuthState> app = std::make_shared<AuthState>();
    const uint16_t port = testing::free_loopback_port();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    const std::string CALLBACK = base + "/callback";

    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> events;  // "auth" payloads as emitted JSON text
    std::vector<std::string> opened;
    size_t started = 0;
    std::optional<std::string> open_error;  // of the latest start()

    void SetUp() override {
        AuthServices& s = app->services;
        s.hosts.authorize_url = stub.url("/login/authorize");
        s.hosts.data_api_base = stub.url("/data-api");
        s.hosts.oauth_client_id = CLIENT_ID;
        s.logger = logger;
        s.login_port = port;
        auth.redirect_uri = "http://localhost:" + std::to_string(port) + "/callback";
        s.open_in_browser = [this](const std::string& url) -> Result<void> {
            std::lock_guard lock(mu);
            opened.push_back(url);
            return ok_result();
        };
        s.emit_event = [this](const std::string& name, const nlohmann::json& payload) -> Result<void> {
            EXPECT_EQ(name, "auth");
            // Notified under the lock: the fixture may be gone once it is released.
            std::lock_guard lock(mu);
            events.push_back(payload.dump());
            cv.notify_all();
            return ok_result();
        };
    }

    void TearDown() override {
        // Leave the port free for the next test: end a login still waiting.
        cancel_pending_login(*app);
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return events.size() >= started; });
    }

    // Starts a login; returns its state and tells the stand-in its challenge.
    std::string start() {
        auto login = login_start(app);
        EXPECT_TRUE(login.ok()) << login.error();
        if (!login.ok()) return {};
        ++started;
        open_error = login->open_error;
        const std::string query = login->url.substr(login->url.find('?') + 1);
        auth.set_challenge(query_param(query, "code_challenge").value_or(""));
        return query_param(query, "state").value_or("");
    }

    // The n-th "auth" event (1-based), waited for on real time, bounded
    // generously: the bound only ends a test that would hang on a busy machine.
    std::string event(size_t n = 1, std::chrono::milliseconds limit = std::chrono::seconds(60)) {
        std::unique_lock lock(mu);
        if (!cv.wait_for(lock, limit, [&] { return events.size() >= n; })) return "<no event>";
        return events[n - 1];
    }

    // The one address the opener was given.
    std::string opened_address() {
        std::lock_guard lock(mu);
        EXPECT_EQ(opened.size(), 1u);
        return opened.empty() ? std::string() : opened.back();
    }

    // The operator's browser, after whatever came before it, is sent on from
    // the start address and completes the login.
    void expect_real_request_logs_in(const std::string& start_address, const std::string& state) {
        BrowserReply forward = browser_get(start_address);
        EXPECT_EQ(forward.status, 302) << forward.error;
        EXPECT_EQ(browser_get(CALLBACK + "?code=" + auth.code + "&state=" + state).body, LOGGED_IN_PAGE);
        EXPECT_NE(event().find(R"("state":"done")"), std::string::npos) << event();
        std::lock_guard lock(app->login_session_mu);
        EXPECT_TRUE(app->login_session.has_value());
    }

    std::vector<std::string> log_messages(LogLevel level) const {
        std::vector<std::string> out;
        for (const auto& e : logger->log_entries())
            if (e.level == level) out.push_back(e.message);
        return out;
    }
};

TEST(LoginPort, BuiltInCallbackAddressIsPort8765) {
    EXPECT_EQ(AuthServices{}.login_port, 8765);
    EXPECT_EQ(login_redirect_uri(8765), "http://localhost:8765/callback");
    EXPECT_EQ(login_redirect_uri(40123), "http://localhost:40123/callback");
}

TEST_F(LoginTest, FullLoginEndsDoneWithUserAndSortedClubs) {
    auth.set_club_list("item_id,name\nu1,zeta\nu2,Alpha\nu3,\"Bravo, North\"\n");
    auto login = login_start(app);
    ASSERT_TRUE(login.ok()) << login.error();
    ++started;
    EXPECT_EQ(login->open_error, std::nullopt);
    const std::string url = login->url;

    // The URL: seven pairs in order, the challenge being S256 of a verifier
    // that only the stand-in's check below gets to see.
    const std::string prefix = stub.url("/login/authorize") + "?client_id=" + CLIENT_ID +
                               "&redirect_uri=http%3A%2F%2Flocalhost%3A" + std::to_string(port) +
                               "%2Fcallback&response_type=code"
                               "&scope=Club.list%2Cfetch+TimingDevice.list%2Cfetch%2Cupdate%2Ccreate&code_challenge=";
    ASSERT_TRUE(url.starts_with(prefix)) << url;
    const std::string rest = url.substr(prefix.size());
    ASSERT_EQ(rest.size(), 43 + std::string("&code_challenge_method=S256&state=").size() + 43) << rest;
    EXPECT_EQ(rest.substr(43, 34), "&code_challenge_method=S256&state=");
    const std::string challenge = rest.substr(0, 43);
    const std::string state = rest.substr(43 + 34);
    auth.set_challenge(challenge);
    {
        std::lock_guard lock(app->login_mu);
        ASSERT_TRUE(app->login.has_value());
        EXPECT_EQ(app->login->url, url);
    }
    // The browser is given a start address of the callback server's, which
    // sends it on to the URL.
    const std::string start_address = opened_address();
    ASSERT_EQ(start_address.size(), base.size() + 44) << start_address;
    EXPECT_TRUE(start_address.starts_with(base + "/")) << start_address;
    EXPECT_EQ(start_address.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", base.size() + 1),
              std::string::npos);
    EXPECT_EQ(start_address.find(state), std::string::npos);
    EXPECT_EQ(start_address.find(challenge), std::string::npos);
    BrowserReply forward = browser_get(start_address);
    EXPECT_EQ(forward.status, 302) << forward.error;
    EXPECT_EQ(forward.location, url);
    EXPECT_EQ(forward.body, "");

    BrowserReply page = browser_get(CALLBACK + "?code=" + auth.code + "&state=" + state);
    EXPECT_EQ(page.status, 200) << page.error;
    EXPECT_EQ(page.content_type, "text/html; charset=utf-8");
    EXPECT_EQ(page.body, LOGGED_IN_PAGE);

    EXPECT_EQ(event(),
              R"({"clubs":[{"name":"Alpha","uuid":"u2"},{"name":"Bravo, North","uuid":"u3"},)"
              R"({"name":"zeta","uuid":"u1"}],"state":"done","user":{"email":"ann@example.org","name":"Ann Runner"}})");
    EXPECT_TRUE(auth.refusals().empty()) << auth.refusals()[0];
    {
        std::lock_guard lock(app->login_session_mu);
        ASSERT_TRUE(app->login_session.has_value());
        EXPECT_EQ(app->login_session->access_token, auth.access_token());
        EXPECT_EQ(app->login_session->refresh_token, auth.refresh_token());
    }
    EXPECT_EQ(log_messages(LogLevel::Success),
              (std::vector<std::string>{"Successfully authorized with Moxen!", "Authenticated as: Ann Runner",
                                        "Loaded 3 club(s)"}));
    EXPECT_EQ(log_messages(LogLevel::Info),
              std::vector<std::string>{"Opened the Moxen login in the browser; waiting for it to finish"});
    // No secret in the log or the event.
    for (const auto& e : logger->log_entries()) {
        for (const std::string& secret : {auth.code, auth.access_token(), auth.refresh_token(), state}) {
            EXPECT_EQ(e.message.find(secret), std::string::npos) << e.message;
            EXPECT_EQ(event().find(secret), std::string::npos);
        }
    }
    // The user and clubs were asked for with the new token.
    EXPECT_EQ(stub.requests("/data-api/User/me").at(0).header("authorization"), "Bearer " + auth.access_token());
    // The server is closed and the port free again.
    EXPECT_TRUE(LoginServer::listen(port).ok());
}

TEST_F(LoginTest, StrayAndWrongRequestsKeepTheLoginWaiting) {
    const std::string state = start();
    ASSERT_EQ(state.size(), 43u);

    BrowserReply wrong = browser_get(CALLBACK + "?state=not-the-state&code=" + auth.code);
    EXPECT_EQ(wrong.status, 200);
    EXPECT_EQ(wrong.body, EXPIRED_PAGE);
    EXPECT_EQ(browser_get(CALLBACK + "?code=" + auth.code).body, EXPIRED_PAGE);
    EXPECT_EQ(browser_get(CALLBACK + "?state=x&state=" + state + "&code=" + auth.code).body, EXPIRED_PAGE);

    BrowserReply icon = browser_get(base + "/favicon.ico");
    EXPECT_EQ(icon.status, 404);
    EXPECT_EQ(icon.body, "");
    EXPECT_EQ(browser_get(base + "/callbackx?state=" + state).status, 404);

    BrowserReply neither = browser_get(CALLBACK + "?state=" + state);
    EXPECT_EQ(neither.status, 400);
    EXPECT_EQ(neither.body, "");

    // Hostile heads: no request line, and one beyond the head limit.
    EXPECT_TRUE(raw_exchange(port, "garbage\r\n\r\n").starts_with("HTTP/1.1 400 ")) << raw_exchange(port, "x\r\n\r\n");
    EXPECT_TRUE(raw_exchange(port, "GET /callback HTTP/1.1\r\nX: " + std::string(20000, 'a') + "\r\n\r\n")
                    .starts_with("HTTP/1.1 431 "));
    EXPECT_TRUE(raw_exchange(port, "GET * HTTP/1.1\r\n\r\n").starts_with("HTTP/1.1 500 "));
    EXPECT_EQ(event(1, std::chrono::milliseconds(0)), "<no event>");
    EXPECT_EQ(stub.count("/data-api/token"), 0u);

    // The right state with error and code: the error wins.
    BrowserReply denied = browser_get(CALLBACK + "?state=" + state + "&error=access_denied&code=" + auth.code);
    EXPECT_EQ(denied.status, 200);
    EXPECT_EQ(denied.body, CANCELLED_PAGE);
    EXPECT_EQ(event(), R"({"message":"Login was cancelled in the browser.","state":"error"})");
    EXPECT_EQ(log_messages(LogLevel::Error), std::vector<std::string>{"Login failed: Login was cancelled in the browser."});
    EXPECT_EQ(stub.count("/data-api/token"), 0u);
}

TEST_F(LoginTest, EarlyClosingAndIdleClientsDoNotStopTheServer) {
    const std::string state = start();
    // Clients that reset the connection before or after their request: the
    // reply to them must not raise SIGPIPE in this process.
    for (int i = 0; i < 5; ++i) {
        int fd = connect_login_port(port);
        ASSERT_GE(fd, 0);
        const std::string head = "GET /favicon.ico HTTP/1.1\r\nHost: localhost\r\n\r\n";
        (void)::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
        reset_close(fd);
        fd = connect_login_port(port);
        reset_close(fd);
    }
    // An idle connection (as a browser's spare one) does not hold up others.
    int idle = connect_login_port(port);
    ASSERT_GE(idle, 0);
    EXPECT_EQ(browser_get(base + "/favicon.ico").status, 404);
    EXPECT_EQ(browser_get(CALLBACK + "?state=" + state + "&error=").body, CANCELLED_PAGE);
    EXPECT_EQ(event(), R"({"message":"Login failed ().","state":"error"})");
    ::close(idle);
}

TEST_F(LoginTest, CancelEndsTheLoginAndFreesThePort) {
    start();
    cancel_pending_login(*app);
    EXPECT_EQ(event(), R"({"state":"cancelled"})");
    {
        std::lock_guard lock(app->login_mu);
        EXPECT_FALSE(app->login.has_value());
    }
    EXPECT_TRUE(log_messages(LogLevel::Error).empty());
    EXPECT_EQ(browser_get(CALLBACK + "?state=x").status, 0);  // nobody listens
    EXPECT_TRUE(LoginServer::listen(port).ok());
}

TEST_F(LoginTest, NewLoginCancelsTheWaitingOne) {
    std::vector<std::chrono::milliseconds> pauses;
    app->services.async_sleep = [&](std::chrono::milliseconds d) {
        pauses.push_back(d);
        event(1);  // the pause ends once the earlier login has reported
    };
    const std::string first = start();
    const std::string second = start();
    EXPECT_NE(first, second);
    EXPECT_EQ(pauses, std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(400)});
    EXPECT_EQ(event(1), R"({"state":"cancelled"})");

    EXPECT_EQ(browser_get(CALLBACK + "?state=" + first + "&code=" + auth.code).body, EXPIRED_PAGE);
    EXPECT_EQ(browser_get(CALLBACK + "?state=" + second + "&code=" + auth.code).body, LOGGED_IN_PAGE);
    EXPECT_TRUE(event(2).starts_with(R"({"clubs":[],"state":"done",)")) << event(2);
}

// "localhost" may reach either loopback address first: the login answers
// on both, and on neither once it is over.
TEST_F(LoginTest, BothLoopbackAddressesServeTheLogin) {
    if (!testing::has_ipv6_loopback()) GTEST_SKIP() << "no [::1] here: the login listens on 127.0.0.1 alone";
    const std::string state = start();
    const std::string v6_base = "http://[::1]:" + std::to_string(port);
    EXPECT_EQ(browser_get(base + "/favicon.ico").status, 404);
    EXPECT_EQ(browser_get(v6_base + "/favicon.ico").status, 404);
    // The start address is this user's own on [::1] as well.
    EXPECT_EQ(browser_get(v6_base + opened_address().substr(base.size())).status, 302);
    EXPECT_EQ(browser_get(v6_base + "/callback?state=" + state + "&code=" + auth.code).body, LOGGED_IN_PAGE);
    EXPECT_TRUE(event().starts_with(R"({"clubs":[],"state":"done",)")) << event();
    EXPECT_EQ(browser_get(base + "/favicon.ico").status, 0);
    EXPECT_EQ(browser_get(v6_base + "/favicon.ico").status, 0);
}

// Another program holding the port on either address would get the
// browser's return: the login does not start, and nothing of it is kept.
TEST_F(LoginTest, PortTakenOnEitherAddressFailsWithTheListenError) {
    struct Case {
        const char* holder;
        int family;  // 0: another login server, on both
    };
    for (const Case& c : {Case{"127.0.0.1", AF_INET}, Case{"[::1]", AF_INET6}, Case{"login server", 0}}) {
        if (c.family == AF_INET6 && !testing::has_ipv6_loopback()) continue;
        std::optional<LoginServer> server;
        int fd = -1;
        if (c.family == 0) {
            auto holder = LoginServer::listen(port);
            ASSERT_TRUE(holder.ok()) << holder.error();
            server.emplace(std::move(holder.value()));
        } else {
            fd = testing::listen_loopback(c.family, port);
            ASSERT_GE(fd, 0) << c.holder;
        }
        auto url = login_start(app);
        ASSERT_FALSE(url.ok()) << c.holder;
        EXPECT_EQ(url.error(), "couldn't listen for the login on port " + std::to_string(port) +
                                   " (Address already in use (os error 98))")
            << c.holder;
        {
            std::lock_guard lock(app->login_mu);
            EXPECT_FALSE(app->login.has_value()) << c.holder;
            EXPECT_TRUE(opened.empty()) << c.holder;
        }
        EXPECT_TRUE(logger->log_entries().empty()) << c.holder;
        if (c.family == AF_INET6) {
            // The 127.0.0.1 side, bound before [::1] was found taken, is let go.
            const int v4 = testing::listen_loopback(AF_INET, port);
            EXPECT_GE(v4, 0);
            if (v4 >= 0) ::close(v4);
        }
        if (fd >= 0) ::close(fd);
    }
    EXPECT_EQ(event(1, std::chrono::milliseconds(0)), "<no event>");
}

TEST_F(LoginTest, UnfinishedLoginTimesOut) {
    app->services.login_timeout = std::chrono::milliseconds(30);
    start();
    EXPECT_EQ(event(), R"({"message":"The login wasn't finished. Click Authorize to try again.","state":"error"})");
    EXPECT_EQ(log_messages(LogLevel::Error),
              std::vector<std::string>{"Login failed: The login wasn't finished. Click Authorize to try again."});
}

const std::string OPENED_TWICE_PAGE =
    "<!doctype html><meta charset=\"utf-8\"><title>Login opened twice</title><body style=\"font-family:system-ui,"
    "sans-serif;padding:40px;max-width:520px;margin:auto;color:#222\"><h1>Login opened twice</h1><p>This login was "
    "opened twice, so it was stopped. Go back to the Talven App and click Authorize again.</p></body>";

// Whoever got the start address first holds the state: a second request
// for it ends the login, and the state it let out is no longer taken.
TEST_F(LoginTest, TheStartAddressAnswersOnceAndASecondRequestEndsTheLogin) {
    const std::string state = start();
    const std::string start_address = opened_address();
    EXPECT_EQ(browser_get(start_address + "x").status, 404);
    EXPECT_EQ(browser_get(base + "/").status, 404);
    EXPECT_EQ(browser_get(start_address).status, 302);  // the first comer
    EXPECT_EQ(event(1, std::chrono::milliseconds(0)), "<no event>");

    BrowserReply second = browser_get(start_address);
    EXPECT_EQ(second.status, 200);
    EXPECT_EQ(second.location, "");
    EXPECT_EQ(second.body, OPENED_TWICE_PAGE);
    EXPECT_EQ(event(), R"({"message":"This login was opened twice; start it again","state":"error"})");
    EXPECT_EQ(log_messages(LogLevel::Error),
              std::vector<std::string>{"Login failed: This login was opened twice; start it again"});
    EXPECT_EQ(browser_get(CALLBACK + "?state=" + state + "&code=" + auth.code).status, 0);  // nobody listens
    EXPECT_EQ(stub.count("/data-api/token"), 0u);
    std::lock_guard lock(app->login_session_mu);
    EXPECT_FALSE(app->login_session.has_value());
}

// A GET from a process of another user, on an IPv4 socket or (where the
// system has IPv6) an IPv6 one to the IPv4 loopback: its reply as text, or ""
// when the test cannot take another user's identity.
std::string get_as_other_user(uint16_t port, const std::string& target, uid_t uid, bool mapped = false) {
    int out[2];
    if (::pipe(out) != 0) return "";
    const std::string request = get_request(target);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(out[0]);
        if (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0) _exit(2);
        int fd = mapped ? connect_login_port_mapped(port) : -1;
        if (fd < 0) fd = connect_login_port(port);
        if (fd < 0) _exit(3);
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        char buf[4096];
        for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) (void)!::write(out[1], buf, static_cast<size_t>(n));
        _exit(0);
    }
    ::close(out[1]);
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::close(out[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? reply : "";
}

// Another local user who read the start address from the opener's
// arguments is turned away without the state; the login goes on, and the
// operator's own browser still logs in.
TEST_F(LoginTest, AnotherUserIsRefusedTheStartAddressAndTheLoginGoesOn) {
    if (::geteuid() != 0) GTEST_SKIP() << "taking another user's identity needs root";
    const std::string state = start();
    const std::string start_address = opened_address();
    const std::string target = start_address.substr(base.size());
    const uid_t other = 65534;
    for (const bool mapped : {false, true}) {
        const std::string reply = get_as_other_user(port, target, other, mapped);
        EXPECT_TRUE(reply.starts_with("HTTP/1.1 403 ")) << reply;
        EXPECT_NE(reply.find("<h1>Not your login</h1>"), std::string::npos) << reply;
        EXPECT_EQ(reply.find(state), std::string::npos);
        EXPECT_EQ(reply.find("Location:"), std::string::npos);
    }
    EXPECT_EQ(event(1, std::chrono::milliseconds(0)), "<no event>");
    expect_real_request_logs_in(start_address, state);
    EXPECT_EQ(stub.count("/data-api/token"), 1u);
}

// A browser of this user's on an IPv6 socket reaches 127.0.0.1 under the
// IPv4-mapped address; its socket is found in the IPv6 table.
TEST_F(LoginTest, BrowserOnAnIpv6SocketToTheIpv4LoopbackLogsIn) {
    const std::string state = start();
    const std::string start_address = opened_address();
    const int fd = connect_login_port_mapped(port);
    if (fd < 0) GTEST_SKIP() << "no IPv6 sockets here";
    const std::string reply = exchange_on(fd, get_request(start_address.substr(base.size())));
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 302 ")) << reply;
    std::string url;
    {
        std::lock_guard lock(app->login_mu);
        ASSERT_TRUE(app->login.has_value());
        url = app->login->url;
    }
    EXPECT_NE(reply.find("Location: " + url + "\r\n"), std::string::npos) << reply;
    EXPECT_EQ(browser_get(CALLBACK + "?code=" + auth.code + "&state=" + state).body, LOGGED_IN_PAGE);
    EXPECT_NE(event().find(R"("state":"done")"), std::string::npos) << event();
}

// Requests whose sockets are closed right after sending (a prefetch, a
// cancelled navigation): none ends the login or uses up the start address,
// and the browser's real request logs in after them.
TEST_F(LoginTest, ClientsClosingRightAfterTheirRequestLeaveTheStartAddress) {
    const std::string state = start();
    const std::string start_address = opened_address();
    const std::string request = get_request(start_address.substr(base.size()));
    for (int i = 0; i < 3; ++i) {
        // Held back until the close, so nothing leaves before the socket is
        // let go of: the server meets the request with its end, or its
        // socket an orphan.
        int fd = connect_login_port(port);
        ASSERT_GE(fd, 0);
        int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_CORK, &one, sizeof one);
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        ::close(fd);
    }
    {
        // The server is full of idle clients, so the next one is not taken
        // until they go. Its request is followed by more than the server
        // reads of one, so its end stays behind: the server reads the
        // request whole while its socket is an orphan (no inode).
        std::vector<int> idle;
        for (int i = 0; i < 8; ++i) idle.push_back(connect_login_port(port));
        const int fd = connect_login_port(port);
        ASSERT_GE(fd, 0);
        (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
        const std::string filler(1 << 16, 'x');
        while (::send(fd, filler.data(), filler.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) {
        }
        ::close(fd);
        for (int idle_fd : idle) ::close(idle_fd);
    }
    // The server has met all of them before the browser's request.
    EXPECT_EQ(browser_get(base + "/favicon.ico").status, 404);
    EXPECT_EQ(event(1, std::chrono::milliseconds(0)), "<no event>");
    expect_real_request_logs_in(start_address, state);
}

TEST_F(LoginTest, BrowserThatCannotOpenOnlyWarns) {
    app->services.open_in_browser = [](const std::string&) -> Result<void> { return fail(std::string("no display")); };
    start();
    EXPECT_EQ(open_error, "no display");
    EXPECT_EQ(log_messages(LogLevel::Warn),
              std::vector<std::string>{"Couldn't open a browser (no display); copy the login link instead"});
    std::lock_guard lock(app->login_mu);
    EXPECT_TRUE(app->login.has_value());
}

TEST_F(LoginTest, FailedExchangeEndsWithItsText) {
    const std::string state = start();
    EXPECT_EQ(browser_get(CALLBACK + "?state=" + state + "&code=forged").body, LOGGED_IN_PAGE);
    EXPECT_EQ(event(),
              R"({"message":"Token exchange failed: Moxen returned 400: {\"error\":\"invalid_grant\"}","state":"error"})");
    EXPECT_EQ(log_messages(LogLevel::Error),
              std::vector<std::string>{R"(Login failed: Token exchange failed: Moxen returned 400: {"error":"invalid_grant"})"});
    std::lock_guard lock(app->login_session_mu);
    EXPECT_FALSE(app->login_session.has_value());
}

TEST_F(LoginTest, ShortLivedTokenIsRefreshedOrReported) {
    // expires_in 0 with a refresh token: refreshed at once, login done.
    auth.expires_in = 0;
    std::string state = start();
    browser_get(CALLBACK + "?state=" + state + "&code=" + auth.code);
    EXPECT_TRUE(event(1).starts_with(R"({"clubs":[],"state":"done")")) << event(1);
    EXPECT_EQ(stub.count("/data-api/token"), 2u);
    EXPECT_EQ(stub.requests("/data-api/Club").at(0).header("authorization"), "Bearer access-2");

    // Without one: the session is stored, the clubs could not be loaded.
    auth.issue_refresh_token = false;
    cancel_pending_login(*app);  // the ended login: no pause before the next
    state = start();
    browser_get(CALLBACK + "?state=" + state + "&code=" + auth.code);
    EXPECT_EQ(event(2),
              R"({"message":"Logged in, but couldn't load your clubs (the login expired; log in again).","state":"error"})");
    EXPECT_EQ(log_messages(LogLevel::Error),
              std::vector<std::string>{"Failed to fetch clubs: the login expired; log in again"});
    std::lock_guard lock(app->login_session_mu);
    ASSERT_TRUE(app->login_session.has_value());
    EXPECT_EQ(app->login_session->access_token, "access-3");
}

TEST_F(LoginTest, UserAndClubReplies) {
    struct Case {
        StubReply user;
        std::string clubs;
        std::string event_json;
        std::vector<std::string> success;
    };
    const std::vector<Case> cases = {
        {StubReply::json(500, "down"), "item_id,name\nu1,A\n",
         R"({"clubs":[{"name":"A","uuid":"u1"}],"state":"done","user":null})",
         {"Successfully authorized with Moxen!", "Loaded 1 club(s)"}},
        {StubReply::json(200, R"({"name":"","email":"e@x.org"})"), "item_id,name\n",
         R"({"clubs":[],"state":"done","user":{"email":"e@x.org","name":""}})",
         {"Successfully authorized with Moxen!", "Authenticated as: ", "Loaded 0 club(s)"}},
        {StubReply::json(200, R"({"email":"e@x.org"})"), "item_id,name\n",
         R"({"clubs":[],"state":"done","user":{"email":"e@x.org","name":null}})",
         {"Successfully authorized with Moxen!", "Authenticated as: e@x.org", "Loaded 0 club(s)"}},
        {StubReply::json(200, "[]"), "id,title\n",
         R"({"message":"Logged in, but couldn't load your clubs (Invalid club list: missing name or item_id column).","state":"error"})",
         {"Successfully authorized with Moxen!", "Authenticated as: User"}},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        auth.set_user_reply(cases[i].user);
        auth.set_club_list(cases[i].clubs);
        const size_t before = logger->log_entries().size();
        cancel_pending_login(*app);
        const std::string state = start();
        browser_get(CALLBACK + "?state=" + state + "&code=" + auth.code);
        EXPECT_EQ(event(i + 1), cases[i].event_json) << i;
        std::vector<std::string> success;
        auto entries = logger->log_entries();
        for (size_t k = before; k < entries.size(); ++k)
            if (entries[k].level == LogLevel::Success) success.push_back(entries[k].message);
        EXPECT_EQ(success, cases[i].success) << i;
    }
}

// ---- the pieces --------------------------------------------------------------------

TEST(Pkce, ChallengeAndTokens) {
    // RFC 7636, appendix B.
    const std::array<uint8_t, 32> octets = {116, 24,  223, 180, 151, 153, 224, 37,  79,  250, 96,
                                            125, 216, 173, 187, 186, 22,  212, 37,  77,  105, 214,
                                            191, 240, 91,  88,  5,   88,  83,  132, 141, 121};
    EXPECT_EQ(base64url_encode(octets), "dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk");
    EXPECT_EQ(code_challenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");

    const std::string a = random_token();
    const std::string b = random_token();
    EXPECT_NE(a, b);
    for (const auto& t : {a, b}) {
        ASSERT_EQ(t.size(), 43u);
        EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
                  std::string::npos);
    }
}

TEST(QueryParam, FormDecodingAndFirstMatch) {
    const std::vector<std::tuple<std::string, std::string, std::optional<std::string>>> cases = {
        {"a=1&b=2", "b", "2"},
        {"a=1&a=2", "a", "1"},
        {"&&a=x=y&", "a", "x=y"},
        {"error", "error", ""},
        {"error=", "error", ""},
        {"msg=two+words%21", "msg", "two words!"},
        {"%73tate=s", "state", "s"},
        {"state%3Dx=1", "state", std::nullopt},
        {"v=%2B", "v", "+"},
        {"v=%zz%4", "v", "%zz%4"},
        {"v=%C3%A9", "v", "\u00e9"},
        {"v=%FF", "v", "\uFFFD"},
        {"State=s", "state", std::nullopt},
        {"", "state", std::nullopt},
    };
    for (const auto& [query, name, value] : cases) EXPECT_EQ(query_param(query, name), value) << query;
}

TEST(LoginErrorText, EveryKind) {
    EXPECT_EQ(login_error_text(LoginCancelled{}), "login cancelled");
    EXPECT_EQ(login_error_text(LoginTimedOut{}), "The login wasn't finished. Click Authorize to try again.");
    EXPECT_EQ(login_error_text(LoginProviderError{"access_denied"}), "Login was cancelled in the browser.");
    EXPECT_EQ(login_error_text(LoginProviderError{"server_error"}), "Login failed (server_error).");
    EXPECT_EQ(login_error_text(LoginProviderError{""}), "Login failed ().");
    EXPECT_EQ(login_error_text(LoginTokenError{"Token exchange failed: x"}), "Token exchange failed: x");
    EXPECT_EQ(login_error_text(LoginOpenedTwice{}), "This login was opened twice; start it again");
}

// ---- the owner of a client's socket ------------------------------------------------

TEST(LoopbackPeer, OwnerInOneTableText) {
    const std::string table =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:9C40 0100007F:223D 06 00000000:00000000 03:00001770 00000000     0        0 0 3\n"
        "   1: 0100007F:9C40 0100007F:223D 01 00000000:00000000 00:00000000 00000000  1000        0 4242 1\n"
        "   2: 0100007F:9C41 0100007F:223D 05 00000000:00000000 00:00000000 00000000     0        0 0 2\n"
        "   3: 0100007F:9C42 0100007F:223D 01 00000000:00000000 00:00000000 00000000    x1        0 77 1\n"
        "   4: 0000000000000000FFFF00000100007F:9C43 0000000000000000FFFF00000100007F:223D 01 00000000:00000000 "
        "00:00000000 00000000 65534 0 5151 1\n";
    const struct {
        const char* local;
        const char* remote;
        std::optional<PeerOwner> want;
    } cases[] = {
        // A TIME_WAIT row of an earlier connection does not hide the live one.
        {"0100007F:9C40", "0100007F:223D", PeerOwner{PeerOwner::Kind::User, 1000}},
        // An orphan: uid 0, inode 0.
        {"0100007F:9C41", "0100007F:223D", PeerOwner{PeerOwner::Kind::Ownerless, 0}},
        {"0100007F:9C42", "0100007F:223D", std::nullopt},  // no readable uid
        {"0000000000000000FFFF00000100007F:9C43", "0000000000000000FFFF00000100007F:223D",
         PeerOwner{PeerOwner::Kind::User, 65534}},
        {"0100007F:223D", "0100007F:9C40", std::nullopt},  // our own side
        {"0100007F:9C44", "0100007F:223D", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(socket_owner_in_table(table, c.local, c.remote), c.want) << c.local;
    EXPECT_EQ(socket_owner_in_table("", "0100007F:9C40", "0100007F:223D"), std::nullopt);
}

// Real connections to a listener on 127.0.0.1: the client found in the table
// its socket is in, an orphan or a missing table naming nobody, no tables
// at all unknown.
TEST(LoopbackPeer, OwnerOfRealConnections) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 8), 0);
    ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
    const uint16_t port = ntohs(addr.sin_port);
    const PeerOwner me{PeerOwner::Kind::User, ::geteuid()};
    const PeerOwner nobody{PeerOwner::Kind::Ownerless, 0};

    // Both ends of one connection from `client`, the server's end first.
    const auto accepted = [&](int client) {
        const int server = ::accept(listener, nullptr, nullptr);
        return std::pair{server, client};
    };

    auto [s4, c4] = accepted(connect_login_port(port));
    EXPECT_EQ(loopback_peer_owner(s4), me);
    EXPECT_EQ(loopback_peer_owner(s4, "/nonexistent"), PeerOwner{});

    const int mapped_client = connect_login_port_mapped(port);
    if (mapped_client >= 0) {
        auto [s6, c6] = accepted(mapped_client);
        EXPECT_EQ(loopback_peer_owner(s6), me);
        // Without the IPv6 table the mapped client is not to be found.
        testing::TempDir net;
        {
            std::ifstream in("/proc/net/tcp");
            std::ofstream(net / "tcp") << in.rdbuf();
        }
        EXPECT_EQ(loopback_peer_owner(s6, net.path().string()), nobody);
        ::close(s6);
        ::close(c6);
    }

    // The client closes right after connecting: its socket is an orphan.
    ::close(c4);
    EXPECT_EQ(loopback_peer_owner(s4), nobody);
    ::close(s4);
    ::close(listener);
}

}  // namespace
}  // namespace talven
