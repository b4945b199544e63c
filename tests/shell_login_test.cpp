// The browser login started through the dispatcher, with the shell's own
// services: the link goes to the Shell's opener and the outcome arrives as
// one "auth" event at the (fake) window.
#include <gtest/gtest.h>

#include "cloud/login.h"
#include "cloud_auth_stub.h"
#include "cloud_stub.h"
#include "shell_fixture.h"

namespace talven::testing {
namespace {

using nlohmann::json;

constexpr const char* CLIENT_ID = "5d1c2b3a-0000-4000-8000-00000000abcd";

class ShellLoginTest : public ::testing::Test, public ShellFixture {
protected:
    ShellLoginTest() {
        AuthServices& s = state->auth->services;
        s.hosts.authorize_url = stub.url("/login/authorize");
        s.hosts.data_api_base = stub.url("/data-api");
        s.hosts.oauth_client_id = CLIENT_ID;
        s.login_port = port;
        auth.redirect_uri = "http://localhost:" + std::to_string(port) + "/callback";
        auth.set_club_list("item_id,name\nc1,Harbour Runners\n");
    }

    // Starts a login through the dispatcher; returns its state parameter.
    std::string start() {
        Answer a = call("login_start");
        EXPECT_TRUE(a.ok) << a.text;
        if (!a.ok) return {};
        const std::string url = json::parse(a.text).get<std::string>();
        EXPECT_EQ(shell->opened_links().back(), url);
        const std::string query = url.substr(url.find('?') + 1);
        auth.set_challenge(query_param(query, "code_challenge").value_or(""));
        return query_param(query, "state").value_or("");
    }

    CloudStub stub;
    AuthStub auth{stub, "/data-api", CLIENT_ID};
    const uint16_t port = free_loopback_port();
};

TEST_F(ShellLoginTest, LoginThroughTheDispatcherEndsInOneAuthEvent) {
    const std::string state_param = start();
    BrowserReply page = browser_get("http://127.0.0.1:" + std::to_string(port) + "/callback?code=" + auth.code +
                                    "&state=" + state_param);
    EXPECT_EQ(page.status, 200) << page.error;
    ASSERT_TRUE(shell->wait_for_events("auth", 1));
    auto events = shell->events_named("auth");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].payload,
              R"({"clubs":[{"name":"Harbour Runners","uuid":"c1"}],"state":"done","user":{"email":"ann@example.org","name":"Ann Runner"}})");
    EXPECT_TRUE(state->auth->login_session.has_value());
    // The ended login's cancel sends nothing more.
    EXPECT_EQ(call("login_cancel"), ok_answer("null"));
    EXPECT_EQ(shell->events_named("auth").size(), 1u);
}

TEST_F(ShellLoginTest, NewLoginCancelsTheWaitingOneThroughTheRuntime) {
    start();
    start();
    ASSERT_TRUE(shell->wait_for_events("auth", 1));
    EXPECT_EQ(shell->events_named("auth")[0].payload, R"({"state":"cancelled"})");
    EXPECT_EQ(call("login_forget"), ok_answer("null"));
    ASSERT_TRUE(shell->wait_for_events("auth", 2));
    EXPECT_EQ(shell->events_named("auth")[1].payload, R"({"state":"cancelled"})");
    EXPECT_EQ(shell->events_named("auth").size(), 2u);
}

}  // namespace
}  // namespace talven::testing
