/*
 * Drives the login token code from both ends: reply JSON is read directly into a session, and the
 * code exchange and the refresh run through a DataApi against an HTTP stub and a fake clock. A
 * fixture test sets the stub's answer for the token path, makes the call, then looks at the
 * returned value, the session that the refresh changes in place, and the requests the stub
 * recorded. Expiry is an absolute time in milliseconds, so the expected values are sums on NOW,
 * where the fake clock starts.
 */
#include "cloud/tokens.h"
#include "cloud/login.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>

#include "cloud_auth_stub.h"
#include "cloud_stub.h"
#include "fake_clock.h"

namespace talven {
namespace {

using testing::AuthStub;
using testing::CloudStub;
using testing::FakeClock;
using testing::StubReply;

constexpr int64_t NOW = 1'717'243'200'000;  // the fake clock's start, in ms

TEST(TokenReply, LifetimeAndRefreshToken) {
    struct Case {
        std::string reply;
        int64_t expires_at;
        std::optional<std::string> refresh;
    };
    // The expiry is the given time plus expires_in seconds: 120 gives NOW + 120000. A lifetime
    // that is missing, fractional, in exponent form, a string or above int64 falls back to one
    // hour. Zero and negative lifetimes are taken as they stand, and the largest int64 ends at the
    // maximum instead of overflowing when turned into milliseconds. An empty refresh token counts
    // as present, while null or a number counts as absent.
    const std::vector<Case> cases = {
        {R"({"access_token":"a","expires_in":120})", NOW + 120000, std::nullopt},
        {R"({"access_token":"a"})", NOW + 3600000, std::nullopt},
        {R"({"access_token":"a","expires_in":120.5})", NOW + 3600000, std::nullopt},
        {R"({"access_token":"a","expires_in":1e3})", NOW + 3600000, std::nullopt},
        {R"({"access_token":"a","expires_in":"3600"})", NOW + 3600000, std::nullopt},
        {R"({"access_token":"a","expires_in":18446744073709551615})", NOW + 3600000, std::nullopt},
        {R"({"access_token":"a","expires_in":0})", NOW, std::nullopt},
        {R"({"access_token":"a","expires_in":-30})", NOW - 30000, std::nullopt},
        {R"({"access_token":"a","expires_in":9223372036854775807})", std::numeric_limits<int64_t>::max(),
         std::nullopt},
        {R"({"access_token":"a","refresh_token":"r"})", NOW + 3600000, "r"},
        {R"({"access_token":"a","refresh_token":""})", NOW + 3600000, ""},
        {R"({"access_token":"a","refresh_token":42})", NOW + 3600000, std::nullopt},
        {R"({"access_token":"","refresh_token":null})", NOW + 3600000, std::nullopt},
    };
    for (const auto& c : cases) {
        auto session = session_from_reply(nlohmann::json::parse(c.reply), NOW);
        ASSERT_TRUE(session.ok()) << c.reply << ": " << session.error();
        EXPECT_EQ(session->expires_at, c.expires_at) << c.reply;
        EXPECT_EQ(session->refresh_token, c.refresh) << c.reply;
    }
    // A missing or non-string access token refuses the whole reply, and so does a top-level array
    // or null. The empty string is different: the last case above accepts it as a token.
    for (const std::string reply : {R"({"access_token":12})", R"({"token":"a"})", R"(["access_token"])", "null"}) {
        auto session = session_from_reply(nlohmann::json::parse(reply), NOW);
        ASSERT_FALSE(session.ok()) << reply;
        EXPECT_EQ(session.error(), "no access token in the reply") << reply;
    }
}

// The members are built in this order, and api needs both the stub's address and the clock, so it
// has to stay last. Each test gets its own stub, so request counts start at zero.
class TokensFixture : public ::testing::Test {
protected:
    CloudStub stub;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    DataApi api{stub.url("/data-api"), "3b0f6a52-8c1d-4e7f-9a2b-5c6d7e8f9a0b", DATA_API_TIMEOUT, clock};
};

TEST_F(TokensFixture, ExchangePostsTheFormInOrder) {
    stub.reply("/data-api/token",
               StubReply::json(200, R"({"access_token":"at","refresh_token":"rt","expires_in":600})"));
    // The code and the verifier hold characters that show the form encoding: "/" becomes %2F, "+"
    // becomes %2B and "~" becomes %7E, while "_" stays. A bare "+" would be read as a space by a
    // form decoder.
    auto session = exchange_code(api, "c0de/+", "verifier_~x", login_redirect_uri(LOGIN_PORT));
    ASSERT_TRUE(session.ok()) << session.error();
    EXPECT_EQ(session.value(), (LoginSession{"at", std::string("rt"), NOW + 600000}));
    auto reqs = stub.requests("/data-api/token");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "POST");
    EXPECT_EQ(reqs[0].header("content-type"), "application/x-www-form-urlencoded");
    // The client is named by client_id in the body, so no authorization header is expected.
    EXPECT_FALSE(reqs[0].has_header("authorization"));
    EXPECT_EQ(reqs[0].body,
              "grant_type=authorization_code&client_id=3b0f6a52-8c1d-4e7f-9a2b-5c6d7e8f9a0b"
              "&redirect_uri=http%3A%2F%2Flocalhost%3A8765%2Fcallback&code=c0de%2F%2B&code_verifier=verifier_%7Ex");
}

TEST_F(TokensFixture, ExchangeFailuresAreWrapped) {
    // Two stages can fail behind the same prefix: a refused request reports the status and the
    // body, and a 200 whose JSON has no usable token reports the reader's text.
    const std::vector<std::pair<StubReply, std::string>> cases = {
        {StubReply::json(400, R"({"error":"invalid_grant"})"),
         R"(Token exchange failed: Moxen returned 400: {"error":"invalid_grant"})"},
        {StubReply::json(200, R"({"access_token":7})"), "Token exchange failed: no access token in the reply"},
    };
    for (const auto& [reply, text] : cases) {
        stub.reply("/data-api/token", reply);
        auto session = exchange_code(api, "code", "verifier", login_redirect_uri(LOGIN_PORT));
        ASSERT_FALSE(session.ok());
        EXPECT_EQ(session.error(), text);
    }
    // Only the start is compared here, because the rest of the text describes the JSON error.
    stub.reply("/data-api/token", StubReply::json(200, "oops"));
    auto not_json = exchange_code(api, "code", "verifier", login_redirect_uri(LOGIN_PORT));
    ASSERT_FALSE(not_json.ok());
    EXPECT_TRUE(not_json.error().starts_with("Token exchange failed: Failed to read JSON: ")) << not_json.error();
}

TEST_F(TokensFixture, RefreshesOnlyInsideTheMargin) {
    stub.reply("/data-api/token", StubReply::json(200, R"({"access_token":"new","refresh_token":"r2","expires_in":3600})"));
    // The margin is 60000 ms and its edge is outside: with exactly that much left the old token is
    // returned and nothing is sent, while 59999 ms left leads to a refresh.
    LoginSession at_margin{"old", std::string("r1"), NOW + 60000};
    auto kept = fresh_access_token(api, at_margin);
    ASSERT_TRUE(kept.ok());
    EXPECT_EQ(kept.value(), "old");
    EXPECT_EQ(stub.count("/data-api/token"), 0u);

    LoginSession inside{"old", std::string("r1"), NOW + 59999};
    auto refreshed = fresh_access_token(api, inside);
    ASSERT_TRUE(refreshed.ok()) << refreshed.error();
    EXPECT_EQ(refreshed.value(), "new");
    // The refresh writes the whole session in place, including the replaced refresh token; a
    // caller that stores sessions has to store this one again.
    EXPECT_EQ(inside, (LoginSession{"new", std::string("r2"), NOW + 3600000}));
    auto reqs = stub.requests("/data-api/token");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body, "grant_type=refresh_token&refresh_token=r1&client_id=3b0f6a52-8c1d-4e7f-9a2b-5c6d7e8f9a0b");
}

TEST_F(TokensFixture, ReplyWithoutRefreshTokenEndsTheLoginAtNextExpiry) {
    stub.reply("/data-api/token", StubReply::json(200, R"({"access_token":"second","expires_in":120})"));
    // No lifetime is left, so the refresh runs. Its reply names no refresh token, and the old "r1"
    // is dropped rather than carried over.
    LoginSession session{"first", std::string("r1"), NOW};
    ASSERT_EQ(fresh_access_token(api, session).value(), "second");
    EXPECT_EQ(session, (LoginSession{"second", std::nullopt, NOW + 120000}));

    // The second token had 120000 ms, so 59999 ms remain, one inside the margin. With no refresh
    // token the call fails before sending anything, and the count stays at one.
    clock->advance_ms(60001);
    auto expired = fresh_access_token(api, session);
    ASSERT_FALSE(expired.ok());
    EXPECT_EQ(expired.error(), "the login expired; log in again");
    EXPECT_EQ(stub.count("/data-api/token"), 1u);
    EXPECT_EQ(session.access_token, "second");
}

TEST_F(TokensFixture, EmptyRefreshTokenIsKeptAndSent) {
    stub.reply("/data-api/token", StubReply::json(200, R"({"access_token":"x","refresh_token":""})"));
    // An empty refresh token is not the same as none: it is still sent, as an empty form field,
    // instead of ending the login.
    LoginSession session{"a", std::string(""), NOW - 1};
    ASSERT_TRUE(fresh_access_token(api, session).ok());
    EXPECT_EQ(stub.requests("/data-api/token")[0].body,
              "grant_type=refresh_token&refresh_token=&client_id=3b0f6a52-8c1d-4e7f-9a2b-5c6d7e8f9a0b");
    EXPECT_EQ(session.refresh_token, std::string(""));
}

TEST_F(TokensFixture, FailedRefreshLeavesTheSessionAndKeepsSecretsOutOfTheText) {
    stub.reply("/data-api/token", StubReply::json(503, ""));
    const LoginSession before{"secret-access", std::string("secret-refresh"), NOW};
    LoginSession session = before;
    auto failed = fresh_access_token(api, session);
    ASSERT_FALSE(failed.ok());
    // An empty reply body leaves the text ending at the status, without a colon after it.
    EXPECT_EQ(failed.error(), "Token refresh failed: Moxen returned 503");
    EXPECT_EQ(session, before);

    // A reply cut off inside a token: the reader's description, not the token.
    stub.reply("/data-api/token", StubReply::json(200, R"({"access_token":"secret-half)"));
    failed = fresh_access_token(api, session);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().starts_with("Token refresh failed: Failed to read JSON: ")) << failed.error();
    EXPECT_EQ(failed.error().find("secret"), std::string::npos) << failed.error();
    EXPECT_EQ(session, before);
}

TEST_F(TokensFixture, StandInChecksTheVerifierAgainstTheChallenge) {
    AuthStub auth(stub, "/data-api", api.client_id);
    // The challenge belongs to "right-verifier", so the stub refuses the first exchange. The
    // second one sends the same code again and succeeds, which shows that a refusal does not use
    // the code up.
    auth.set_challenge(testing::s256_challenge("right-verifier"));
    auto wrong = exchange_code(api, auth.code, "wrong-verifier", login_redirect_uri(LOGIN_PORT));
    ASSERT_FALSE(wrong.ok());
    EXPECT_EQ(auth.refusals(), (std::vector<std::string>{"code_verifier does not match the challenge"}));
    auto right = exchange_code(api, auth.code, "right-verifier", login_redirect_uri(LOGIN_PORT));
    ASSERT_TRUE(right.ok()) << right.error();
    EXPECT_EQ(right->access_token, auth.access_token());
}

}  // namespace
}  // namespace talven
