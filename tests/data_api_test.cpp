/*
 * Checks the cloud data client from its text helpers up to whole requests. The first tests call
 * the parsers and encoders directly with literal input. The fixture tests then send real HTTP
 * requests to a local stub and look at both the returned value and what the stub recorded. One
 * fake clock is shared by the fixture, its DataApi and the AuthState it builds, so token expiry is
 * decided by numbers the tests choose. A reply has to be set on the stub before the call that
 * needs it, and setting it again for the same path replaces the earlier one.
 */
#include "cloud/data_api.h"

#include <gtest/gtest.h>

#include <memory>

#include "cloud/auth_services.h"
#include "cloud_auth_stub.h"
#include "cloud_stub.h"
#include "fake_clock.h"
#include "cloud/tokens.h"

namespace talven {
namespace {

using testing::CloudStub;
using testing::FakeClock;
using testing::StubReply;

using Clubs = std::vector<Club>;

// ---- the club list document ------------------------------------------------

TEST(ClubList, ReadsClubsFromTheDocument) {
    // One document and the clubs it must yield; what labels a failure, since all the cases run in
    // one test.
    struct Case {
        const char* what;
        std::string csv;
        Clubs clubs;
    };
    // Expected clubs stand in name order, not document order, so Alpha (u2) comes before Bravo
    // (u1). With a repeated item_id header the leftmost column wins: the row u1,A,zz gives u1 and
    // zz is ignored. A record with too few fields, an empty name or an empty id is dropped without
    // failing the list.
    const std::vector<Case> cases = {
        {"item_id first", "item_id,name\nu1,Bravo\nu2,Alpha\n", {{"u2", "Alpha"}, {"u1", "Bravo"}}},
        {"name first, extra columns", "kind,name,x,item_id\nk,Bravo,-,u1\nk,Alpha,-,u2\n",
         {{"u2", "Alpha"}, {"u1", "Bravo"}}},
        {"first matching column counts", "item_id,name,item_id\nu1,A,zz\n", {{"u1", "A"}}},
        {"short, empty-name and empty-id records skipped",
         "item_id,name\nu1\nu2,\n,Nameless\nu3,Kept\n", {{"u3", "Kept"}}},
        {"quoted comma and doubled quote",
         "item_id,name\nu1,\"Runners, East\"\nu2,\"The \"\"Fast\"\" Ones\"\n",
         {{"u1", "Runners, East"}, {"u2", "The \"Fast\" Ones"}}},
        {"CR-only rows", "item_id,name\ru1,Bravo\ru2,alpha", {{"u2", "alpha"}, {"u1", "Bravo"}}},
        {"CR LF rows, fields not trimmed", "item_id,name\r\n u1 , Club \r\n", {{" u1 ", " Club "}}},
        {"header only", "item_id,name\n", {}},
        {"identifier kept as sent", "item_id,name\nNOT-A-UUID{},x\n", {{"NOT-A-UUID{}", "x"}}},
    };
    for (const auto& c : cases) {
        auto clubs = parse_club_list(c.csv);
        // ASSERT rather than EXPECT, because value() on the next line needs a successful result.
        ASSERT_TRUE(clubs.ok()) << c.what << ": " << clubs.error();
        EXPECT_EQ(clubs.value(), c.clubs) << c.what;
    }
}

// Header names are matched with case and blanks intact: "Name" and "item_id " (trailing blank)
// both count as missing. An empty document gets the same error as one that lacks a column.
TEST(ClubList, HeaderMustNameBothColumnsExactly) {
    for (const std::string csv : {"item_id,Name\nu1,A\n", "item_id ,name\nu1,A\n", "id,name\nu1,A\n",
                                  "item_id\nu1\n", ""}) {
        auto clubs = parse_club_list(csv);
        ASSERT_FALSE(clubs.ok()) << csv;
        EXPECT_EQ(clubs.error(), "Invalid club list: missing name or item_id column") << csv;
    }
}

// A record that can't be read is unlike a short one: it isn't skipped, and the good row u1 is lost
// with it. The header counts as record 1, so the open quote in the second data row is reported as
// record 3.
TEST(ClubList, UnreadableRecordFailsTheWholeList) {
    auto clubs = parse_club_list("item_id,name\nu1,Good\nu2,\"open");
    ASSERT_FALSE(clubs.ok());
    EXPECT_EQ(clubs.error(), "CSV error: record 3 (line 3): a quoted field is not closed");
}

TEST(ClubList, SortsByFullLowerCaseStably) {
    // Case is ignored and equal keys keep document order; the lower-case
    // mapping is Unicode's, not ASCII's ("\u00c4" is A-umlaut, "\u0130" is
    // capital I with dot, which lower-cases to "i" and a combining dot).
    auto clubs = parse_club_list(
        "item_id,name\n"
        "1,beta\n2,Alpha\n3,BETA\n4,alpha\n5,\u00c4rzte\n6,\u00e4rzte\n7,Zulu\n8,\u0130stanbul\n9,ice\n");
    ASSERT_TRUE(clubs.ok()) << clubs.error();
    std::vector<std::string> order;
    for (const auto& c : clubs.value()) order.push_back(c.uuid);
    // Alpha and alpha tie, so 2 stays ahead of 4, and likewise 1 ahead of 3. "ice" precedes the
    // dotted-I name because both start with "i" and "c" sorts before the combining dot. The two
    // A-umlaut names tie as well and land after "zulu", so the order follows code points, not a
    // language's alphabet.
    EXPECT_EQ(order, (std::vector<std::string>{"2", "4", "1", "3", "9", "8", "7", "5", "6"}));
}

TEST(ClubList, LongListsSortStablyToo) {
    // More than 20 clubs: the same order rule, equal names in document order.
    std::string csv = "item_id,name\n";
    for (int i = 0; i < 60; ++i) {
        // (59 - i) / 20 is 2 for i = 0..19, 1 for 20..39 and 0 for 40..59, so the names run c, b,
        // a in blocks of twenty and the document starts in reverse order. Odd i gives the capital
        // letter, so each block mixes cases that must compare equal.
        csv += std::to_string(i) + "," + std::string(1, static_cast<char>((i % 2 ? 'A' : 'a') + (59 - i) / 20)) +
               "\n";
    }
    auto clubs = parse_club_list(csv);
    ASSERT_TRUE(clubs.ok());
    ASSERT_EQ(clubs->size(), 60u);
    for (size_t i = 1; i < clubs->size(); ++i) {
        const Club& a = clubs.value()[i - 1];
        const Club& b = clubs.value()[i];
        char ka = static_cast<char>(std::tolower(a.name[0]));
        char kb = static_cast<char>(std::tolower(b.name[0]));
        ASSERT_LE(ka, kb);
        // The uuid is the row's position in the document, so within one letter a rising uuid
        // proves that the sort was stable.
        if (ka == kb) {
            EXPECT_LT(std::stoi(a.uuid), std::stoi(b.uuid));
        }
    }
}

// ---- texts -----------------------------------------------------------------

TEST(JsonText, TakesTextsNumbersAndFirstElements) {
    // Numbers come back as their JSON text; booleans, null and objects give no value. An array
    // stands for its first element, but just one level deep: [["nested"]] gives nothing instead of
    // unwrapping twice. An empty text is still a text, which is why club_pin_job has to treat an
    // empty PIN separately.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {R"("1234")", "1234"},
        {R"("")", ""},
        {"1234", "1234"},
        {"-17", "-17"},
        {"1.5", "1.5"},
        {"null", std::nullopt},
        {"true", std::nullopt},
        {"false", std::nullopt},
        {R"({"a":"b"})", std::nullopt},
        {R"(["first","second"])", "first"},
        {"[42]", "42"},
        {"[]", std::nullopt},
        {R"([["nested"]])", std::nullopt},
        {"[null]", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        auto value = nlohmann::json::parse(text);
        EXPECT_EQ(json_text(&value), expected) << text;
    }
    // A null pointer is valid input, so a caller can pass on the result of a lookup that found no
    // key.
    EXPECT_EQ(json_text(nullptr), std::nullopt);
}

TEST(HttpErrorText, StatusAndTheFirst200Characters) {
    // Without a body the colon is left out too, so the message doesn't end in an empty detail.
    EXPECT_EQ(http_error_text(500, ""), "Moxen returned 500");
    EXPECT_EQ(http_error_text(404, "gone"), "Moxen returned 404: gone");
    // 200 characters, not bytes: a two-byte letter is never split.
    std::string page = "<html>" + std::string(193, 'x');
    std::string letters;
    for (int i = 0; i < 10; ++i) letters += "\u00e9";
    // The page is 6 + 193 = 199 characters, so exactly one of the ten accented letters fits. A cut
    // at 200 bytes would have left half of that letter.
    EXPECT_EQ(http_error_text(401, page + letters), "Moxen returned 401: " + page + "\u00e9");
    // Nothing trimmed; bytes that are no UTF-8 become U+FFFD.
    EXPECT_EQ(http_error_text(502, "  bad \xff gateway \n"), "Moxen returned 502:   bad \uFFFD gateway \n");
}

TEST(Encoding, FormAndPathSegments) {
    // Form encoding and path encoding differ in three places, and the two must not be swapped: a
    // form writes a blank as +, keeps * and escapes ~, while a path segment writes %20, escapes *
    // and keeps ~. Both escape the UTF-8 bytes of a letter singly, as in %C3%A9, or a slash as
    // %2F.
    EXPECT_EQ(form_urlencode({{"redirect_uri", "http://localhost:8765/callback"},
                              {"scope", "Club.list,fetch TimingDevice.list"},
                              {"odd", "*-._~+&=\u00e9"}}),
              "redirect_uri=http%3A%2F%2Flocalhost%3A8765%2Fcallback&scope=Club.list%2Cfetch+TimingDevice.list"
              "&odd=*-._%7E%2B%26%3D%C3%A9");
    EXPECT_EQ(form_urlencode({{"empty", ""}}), "empty=");
    EXPECT_EQ(path_segment("6f1e2c3a-0b9d-4c8e-9f7a-1d2e3f4a5b6c"), "6f1e2c3a-0b9d-4c8e-9f7a-1d2e3f4a5b6c");
    EXPECT_EQ(path_segment("a b/c?d~e*"), "a%20b%2Fc%3Fd~e%2A");
    // An empty view into a longer text stays empty.
    EXPECT_EQ(path_segment(std::string_view("abc").substr(0, 0)), "");
    // A default string_view has a null data pointer, so path_segment has to get by on the length
    // alone.
    EXPECT_EQ(path_segment(std::string_view()), "");
}

TEST(CloudHosts, BuiltInClientIdHasTheUuidForm) {
    // Default-constructed hosts carry the built-in id. The test pins its shape, 8-4-4-4-12 hex
    // digits with hyphens at 8, 13, 18 and 23, and not its value.
    const std::string id = data_api_for(CloudHosts{}).client_id;
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t i = 0; i < id.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(id[i], '-') << id;
        } else {
            EXPECT_TRUE(std::isxdigit(static_cast<unsigned char>(id[i]))) << id;
        }
    }
}

TEST(ReadJsonBody, NamesTheFaultWithoutEchoingTheText) {
    auto bad = read_json_body("<html>Server error</html>");
    ASSERT_FALSE(bad.ok());
    EXPECT_TRUE(bad.error().starts_with("Failed to read JSON: ")) << bad.error();
    // The text breaks off inside a token value. A parser message that quoted the last text it read
    // would carry the token into logs and error displays, so the error must not contain it.
    auto cut = read_json_body(R"({"access_token":"secret-fragment)");
    ASSERT_FALSE(cut.ok());
    EXPECT_EQ(cut.error().find("secret-fragment"), std::string::npos) << cut.error();
    // Valid JSON behind a UTF-8 byte order mark is still refused.
    EXPECT_FALSE(read_json_body("\xEF\xBB\xBF{}").ok());
    EXPECT_TRUE(read_json_body(R"({"a":1})").ok());
}

// ---- requests against the stand-in service ------------------------------------

class DataApiFixture : public ::testing::Test {
protected:
    CloudStub stub;
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    // Built from stub and clock, so it must stay declared after them: members are initialised in
    // declaration order.
    DataApi api{stub.url("/data-api"), "client-7", DATA_API_TIMEOUT, clock};

    // Builds the state that club_pin_job works on, aimed at the stub and using the fixture's
    // clock. Without the shared clock the expiry times computed in these tests would be compared
    // with real time.
    std::shared_ptr<AuthState> app_with_session(std::optional<LoginSession> session) {
        auto app = std::make_shared<AuthState>();
        app->services.hosts.data_api_base = stub.url("/data-api");
        app->services.hosts.oauth_client_id = "client-7";
        app->services.clock = clock;
        app->login_session = std::move(session);
        return app;
    }
    LoginSession valid_session(std::string token = "tok-1") {
        // Expires an hour after the fake now, far enough ahead that no refresh is due and the
        // token is sent as it is.
        return LoginSession{std::move(token), std::string("ref-1"), clock->now_ms() + 3600000};
    }
};

TEST_F(DataApiFixture, FetchClubsSendsBearerAndAcceptAndSorts) {
    StubReply list = StubReply::json(200, "name,item_id\nzeta,u1\nAlpha,u2\n");
    // StubReply::json is used for its status and body; the type is then replaced with the list
    // type that the request asks for in Accept.
    list.content_type = "text/x-mx-api-list";
    stub.reply("/data-api/Club", list);
    auto clubs = fetch_clubs(api, "tok-1");
    ASSERT_TRUE(clubs.ok()) << clubs.error();
    EXPECT_EQ(clubs.value(), (Clubs{{"u2", "Alpha"}, {"u1", "zeta"}}));
    auto reqs = stub.requests("/data-api/Club");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(reqs[0].header("accept"), "text/x-mx-api-list");
    EXPECT_FALSE(reqs[0].has_header("user-agent"));
    EXPECT_TRUE(reqs[0].body.empty());
}

TEST_F(DataApiFixture, FetchClubsFailures) {
    StubReply page = StubReply::json(401, "<!doctype html><title>401</title>" + std::string(300, 'y'));
    page.content_type = "text/html";
    stub.reply("/data-api/Club", page);
    auto refused = fetch_clubs(api, "tok-1");
    ASSERT_FALSE(refused.ok());
    // The opening markup is 33 characters long, so 167 of the 300 y's fill the 200-character
    // limit.
    EXPECT_EQ(refused.error(), "Moxen returned 401: <!doctype html><title>401</title>" + std::string(167, 'y'));

    stub.reply("/data-api/Club", StubReply::json(500, ""));
    EXPECT_EQ(fetch_clubs(api, "tok-1").error(), "Moxen returned 500");

    // A 200 reply can still fail: the parser's own error comes through unchanged, with no status
    // in front.
    stub.reply("/data-api/Club", StubReply::json(200, "id,title\n1,x\n"));
    EXPECT_EQ(fetch_clubs(api, "tok-1").error(), "Invalid club list: missing name or item_id column");

    // Bytes that are no UTF-8 are read as U+FFFD, not refused.
    stub.reply("/data-api/Club", StubReply::json(200, "item_id,name\nu1,Caf\xe9\n"));
    auto lossy = fetch_clubs(api, "tok-1");
    ASSERT_TRUE(lossy.ok()) << lossy.error();
    EXPECT_EQ(lossy.value(), (Clubs{{"u1", "Caf\uFFFD"}}));
}

TEST_F(DataApiFixture, NoReplyGivesTheClientsOwnText) {
    DataApi short_wait = api;
    // A short wait on a copy of api keeps the test quick, as the stub holds this request open
    // without answering.
    short_wait.timeout = std::chrono::milliseconds(200);
    stub.reply("/data-api/Club", StubReply::never());
    auto timed_out = fetch_clubs(short_wait, "tok-1");
    ASSERT_FALSE(timed_out.ok());
    EXPECT_NE(timed_out.error().find("timed out"), std::string::npos) << timed_out.error();
    // The error may be shown or logged, so the bearer token must not appear in it.
    EXPECT_EQ(timed_out.error().find("tok-1"), std::string::npos);

    // The address is taken while the stub still runs. After stop() nothing answers there, which
    // gives a transport error and not a status text.
    const std::string base = stub.url("/data-api");
    stub.stop();
    auto refused = fetch_clubs(DataApi{base, "client-7", DATA_API_TIMEOUT, clock}, "tok-1");
    ASSERT_FALSE(refused.ok());
    EXPECT_FALSE(refused.error().empty());
    EXPECT_EQ(refused.error().find("Moxen returned"), std::string::npos);
}

TEST_F(DataApiFixture, ClubPinWithoutLoginSendsNothing) {
    auto app = app_with_session(std::nullopt);
    auto pin = club_pin_job(*app, "u1");
    ASSERT_FALSE(pin.ok());
    EXPECT_EQ(pin.error(), "not logged in");
    // The login check comes before any traffic, so a missing session costs no request.
    EXPECT_TRUE(stub.requests().empty());
}

TEST_F(DataApiFixture, ClubPinReadsNameAndPin) {
    struct Case {
        std::string reply;
        std::optional<ClubPin> pin;  // nullopt: no PIN set up
    };
    // A PIN is kept as text, so "0042" keeps its zeros and the number 1234 becomes "1234". A
    // missing name is tolerated and becomes empty, but a PIN that is empty, null, an empty array
    // or absent means none is set up. A reply that is valid JSON but no object ends the same way.
    const std::vector<Case> cases = {
        {R"({"name":"North Runners","device_pin":"0042"})", ClubPin{"North Runners", "0042"}},
        {R"({"name":"North Runners","device_pin":1234})", ClubPin{"North Runners", "1234"}},
        {R"({"name":["Listed"],"device_pin":["9876","x"]})", ClubPin{"Listed", "9876"}},
        {R"({"device_pin":"55"})", ClubPin{"", "55"}},
        {R"({"name":"N","device_pin":""})", std::nullopt},
        {R"({"name":"N","device_pin":null})", std::nullopt},
        {R"({"name":"N","device_pin":[]})", std::nullopt},
        {R"({"name":"N"})", std::nullopt},
        {R"(["device_pin"])", std::nullopt},
    };
    const std::string uuid = "6f1e2c3a-0b9d-4c8e-9f7a-1d2e3f4a5b6c";
    auto app = app_with_session(valid_session());
    for (const auto& c : cases) {
        stub.reply("/data-api/Club/" + uuid, StubReply::json(200, c.reply));
        auto pin = club_pin_job(*app, uuid);
        if (c.pin) {
            ASSERT_TRUE(pin.ok()) << c.reply << ": " << pin.error();
            EXPECT_EQ(pin.value(), *c.pin) << c.reply;
        } else {
            ASSERT_FALSE(pin.ok()) << c.reply;
            EXPECT_EQ(pin.error(), "this club has no device PIN set up in Moxen") << c.reply;
        }
    }
    auto reqs = stub.requests("/data-api/Club/" + uuid);
    // One request for each job: nothing is cached between calls, even for the same club.
    ASSERT_EQ(reqs.size(), cases.size());
    EXPECT_EQ(reqs[0].method, "GET");
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(reqs[0].header("accept"), "application/json");
}

TEST_F(DataApiFixture, ClubPinFailures) {
    auto app = app_with_session(valid_session());
    stub.reply("/data-api/Club/u1", StubReply::json(200, "<html>maintenance</html>"));
    auto not_json = club_pin_job(*app, "u1");
    ASSERT_FALSE(not_json.ok());
    EXPECT_TRUE(not_json.error().starts_with("Failed to read JSON: ")) << not_json.error();

    stub.reply("/data-api/Club/u1", StubReply::json(403, R"({"error":"forbidden"})"));
    EXPECT_EQ(club_pin_job(*app, "u1").error(), R"(Moxen returned 403: {"error":"forbidden"})");

    // The identifier is one path segment, whatever it holds.
    (void)club_pin_job(*app, "a b/c?d");
    auto all = stub.requests();
    EXPECT_EQ(all.back().target, "/data-api/Club/a%20b%2Fc%3Fd");
}

TEST_F(DataApiFixture, ClubPinRefreshesADueTokenAndStoresTheNewSession) {
    testing::AuthStub auth(stub, "/data-api", "client-7");
    // Obtain a refresh token the stand-in knows, then let the token run out.
    auth.set_challenge(testing::s256_challenge("verifier-abc"));
    auto first = exchange_code(api, auth.code, "verifier-abc", login_redirect_uri(LOGIN_PORT));
    ASSERT_TRUE(first.ok()) << first.error();
    LoginSession due = first.value();
    // 59999 ms are left, just under a minute. The token hasn't run out yet, but it already counts
    // as due and is replaced before the club is requested.
    due.expires_at = clock->now_ms() + 59999;
    auto app = app_with_session(due);

    stub.reply("/data-api/Club/u1", StubReply::json(200, R"({"name":"N","device_pin":"7"})"));
    auto pin = club_pin_job(*app, "u1");
    ASSERT_TRUE(pin.ok()) << pin.error();
    ASSERT_TRUE(app->login_session.has_value());
    EXPECT_EQ(app->login_session->access_token, "access-2");
    // The refreshed token has to be used for this very request, not just stored for the next one.
    EXPECT_EQ(stub.requests("/data-api/Club/u1").back().header("authorization"), "Bearer access-2");

    // A refresh the service refuses leaves the stored session as it was.
    LoginSession stale{"old", std::string("unknown-refresh"), clock->now_ms()};
    app->login_session = stale;
    auto failed = club_pin_job(*app, "u1");
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), R"(Token refresh failed: Moxen returned 400: {"error":"invalid_grant"})");
    // Keeping the old session whole means a refused refresh changes nothing that a later attempt
    // or a new login depends on.
    EXPECT_EQ(app->login_session, stale);
}

}  // namespace
}  // namespace talven
