// The upload request: address, device identifier, body bytes, reply mapping,
// and the exchange with the stand-in cloud over real HTTP.
#include "cloud/upload.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud_stub.h"
#include "fake_clock.h"

namespace talven {
namespace {

using testing::CloudStub;
using testing::FakeClock;
using testing::StubReply;

UploadRecord rec(uint32_t num, std::string ch, std::string bib, int64_t us, std::string type = "T") {
    return UploadRecord{num, std::move(ch), std::move(bib), us, std::move(type)};
}

// The address is left empty because the body doesn't contain it; the exchange fixture fills it in.
// The upper-case club is sent as it is, while the uuid carries its digits in lower case.
const UploadTarget TARGET{"", "A1B2C3D4-E5F6-4789-ABCD-0123456789EF", "4321",
                          "0f8e2c1a-1111-4222-8333-444455556666"};

TEST(UploadUrl, TrailingSlashesAreAllRemoved) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"http://h", "http://h/api/v1/records"},
        {"http://h/", "http://h/api/v1/records"},
        {"http://h///", "http://h/api/v1/records"},
        {"http://h/base/", "http://h/base/api/v1/records"},
        {"http://h//base", "http://h//base/api/v1/records"},
        {"///", "/api/v1/records"},
        {"", "/api/v1/records"},
    };
    for (const auto& c : cases) EXPECT_EQ(upload_url(c.in), c.out) << c.in;
}

// The club's hex digits are lower-cased and other characters skipped; the first 20 digits, padded
// with zeros, fill the first four groups. The last group is "0002" and the timer number in
// decimal, padded to eight digits. So " a1 b2-xyz-c3 " with 42 yields a1b2c3 and then
// a1b2c300-0000-0000-0000-000200000042. With 123456789 the text grows to 33 digits and its last
// one, the 9, is cut.
TEST(DeviceUuid, BuiltFromTheClubsHexDigitsAndTheTimer) {
    struct Case {
        const char* club;
        uint32_t num;
        const char* out;
    } cases[] = {
        {"A1B2C3D4-E5F6-4789-ABCD-0123456789EF", 7, "a1b2c3d4-e5f6-4789-abcd-000200000007"},
        {"a1b2c3d4-e5f6-4789-abcd-0123456789ef", 7, "a1b2c3d4-e5f6-4789-abcd-000200000007"},
        {"{A1B2C3D4E5F64789ABCD0123456789EF}", 7, "a1b2c3d4-e5f6-4789-abcd-000200000007"},
        {" a1 b2-xyz-c3 ", 42, "a1b2c300-0000-0000-0000-000200000042"},
        {"", 12, "00000000-0000-0000-0000-000200000012"},
        {"ABCDEF", 99, "abcdef00-0000-0000-0000-000200000099"},
        // Nine digits or more: only the first 32 characters are used.
        {"", 123456789, "00000000-0000-0000-0000-000212345678"},
        {"é-ü-a", 1, "a0000000-0000-0000-0000-000200000001"},
    };
    for (const auto& c : cases) EXPECT_EQ(device_uuid(c.club, c.num), c.out) << c.club;
}

// The body is compared byte by byte, so key order, spacing and escaping are all fixed: keys run
// alphabetically, records keep the batch order (12 before 11), and the valid two-byte é stays raw.
// The lone \xFF becomes EF BF BD, the UTF-8 replacement character, and the negative time passes
// through unchanged.
TEST(UploadBody, ExactBytesWithKeysInOrderAndBadUtf8Replaced) {
    std::vector<UploadRecord> batch = {
        rec(12, "1", "4\"2\xC3\xA9", 1717243200123456),
        rec(11, "2", "x\xFF\\", -5, "A\tB"),
    };
    std::string body = upload_body(TARGET, 7, batch, 1717243200);
    EXPECT_EQ(body,
              "{\"application_id\":\"talven-bridge\",\"classname\":\"Talven\","
              "\"club\":\"A1B2C3D4-E5F6-4789-ABCD-0123456789EF\",\"device_num\":7,"
              "\"install_id\":\"0f8e2c1a-1111-4222-8333-444455556666\",\"name\":\"Talven #7\",\"pin\":\"4321\","
              "\"records\":["
              "{\"bib\":\"4\\\"2\xC3\xA9\",\"ch\":\"1\",\"microseconds\":1717243200123456,\"record_num\":12,"
              "\"record_type\":\"T\"},"
              "{\"bib\":\"x\xEF\xBF\xBD\\\\\",\"ch\":\"2\",\"microseconds\":-5,\"record_num\":11,"
              "\"record_type\":\"A\\tB\"}],"
              "\"time\":1717243200,\"uuid\":\"a1b2c3d4-e5f6-4789-abcd-000200000007\"}");
}

// An empty install id keeps its key, and an empty batch is still written as an empty list. The
// search strings include neighbouring keys, so a field that is dropped or moved is noticed.
TEST(UploadBody, EmptyInstallIdIsSentEmpty) {
    UploadTarget t = TARGET;
    t.install_id = "";
    std::string body = upload_body(t, 3, {}, 0);
    EXPECT_NE(body.find("\"install_id\":\"\",\"name\":\"Talven #3\""), std::string::npos) << body;
    EXPECT_NE(body.find("\"records\":[],\"time\":0,"), std::string::npos) << body;
}

UploadError err(std::optional<int64_t> code, std::string message, bool backoff) {
    return UploadError{code, std::move(message), backoff};
}

// The 2xx status alone decides success; the body can only add the club name. An empty name is kept
// as an empty string, distinct from no value, which covers a name that is missing, not a string,
// or in a body that isn't a JSON object. A leading byte order mark also makes the body unreadable.
TEST(UploadReply, SuccessOnlyFor2xx) {
    struct Case {
        long status;
        std::string body;
        std::optional<std::string> club;
    } cases[] = {
        {200, R"({"club_name":"Ski Club"})", "Ski Club"},
        {201, R"({"club_name":""})", ""},
        {204, "", std::nullopt},
        {200, "not json", std::nullopt},
        {200, "<html><body>ok</body></html>", std::nullopt},
        {200, R"({"club_name":5})", std::nullopt},
        {200, R"(["club_name","x"])", std::nullopt},
        {200, R"("Ski Club")", std::nullopt},
        {200, "\xEF\xBB\xBF{\"club_name\":\"Ski Club\"}", std::nullopt},
        {299, R"({"club_name":"Ski Club","extra":[1,2]})", "Ski Club"},
    };
    for (const auto& c : cases) {
        auto r = upload_reply(c.status, c.body);
        ASSERT_TRUE(r.ok()) << c.status << " " << c.body;
        EXPECT_EQ(r.value(), c.club) << c.body;
    }
}

// Below 400 the body is ignored: 399 with error 2 still gives no code. From 400 on, an integer
// code that fits 64 bits leaves the class to the status, so code 10 backs off at 503 but not at
// 429; without such a code the result is a back-off. Codes 1, 2 and 10 have fixed texts. Others
// use the reply's message, even an empty one, or else "HTTP" and the status. 5.0, 1e3 and one past
// INT64_MAX don't count as integer codes.
TEST(UploadReply, FailuresAndTheirBackoffClass) {
    struct Case {
        long status;
        std::string body;
        UploadError expected;
    } cases[] = {
        // Informational and redirects stored nothing.
        {101, "", err(std::nullopt, "HTTP 101", true)},
        {301, R"({"club_name":"X"})", err(std::nullopt, "HTTP 301", true)},
        {302, "", err(std::nullopt, "HTTP 302", true)},
        {399, R"({"error":2})", err(std::nullopt, "HTTP 399", true)},
        // Fixed texts replace the reply's message.
        {401, R"({"error":2,"message":"bad pin"})", err(2, "Invalid club or PIN; use Change club in Settings", false)},
        {400, R"({"error":1})", err(1, "This computer's clock is more than 3 minutes off; fix the system time", false)},
        {429, R"({"error":10,"message":"slow"})", err(10, "Moxen says too many requests; will retry", false)},
        {503, R"({"error":10})", err(10, "Moxen says too many requests; will retry", true)},
        {422, R"({"error":5,"message":"bad record"})", err(5, "bad record", false)},
        {422, R"({"error":5,"message":""})", err(5, "", false)},
        {422, R"({"error":7})", err(7, "HTTP 422", false)},
        {400, R"({"error":0})", err(0, "HTTP 400", false)},
        {400, R"({"error":-3,"message":"neg"})", err(-3, "neg", false)},
        {500, R"({"error":4,"message":"oops"})", err(4, "oops", true)},
        {400, R"({"error":9223372036854775807})", err(INT64_MAX, "HTTP 400", false)},
        // Not an integer code: no code, back-off.
        {400, R"({"error":"5"})", err(std::nullopt, "HTTP 400", true)},
        {400, R"({"error":5.0})", err(std::nullopt, "HTTP 400", true)},
        {400, R"({"error":9223372036854775808})", err(std::nullopt, "HTTP 400", true)},
        {400, R"({"error":1e3,"message":"m"})", err(std::nullopt, "m", true)},
        {400, R"({"message":7})", err(std::nullopt, "HTTP 400", true)},
        {404, "<html><body>Not Found</body></html>", err(std::nullopt, "HTTP 404", true)},
        {500, "", err(std::nullopt, "HTTP 500", true)},
        {502, R"([{"error":2}])", err(std::nullopt, "HTTP 502", true)},
        {400, "\xEF\xBB\xBF{\"error\":2}", err(std::nullopt, "HTTP 400", true)},
    };
    for (const auto& c : cases) {
        auto r = upload_reply(c.status, c.body);
        ASSERT_FALSE(r.ok()) << c.status << " " << c.body;
        EXPECT_EQ(r.error(), c.expected) << c.status << " " << c.body << " -> " << r.error().message;
    }
}

// The third argument says whether the body was kept. Without it the status decides alone: 200
// succeeds without a name, and 401 becomes a back-off without a code, though a readable 401 with
// code 2 would not back off.
TEST(UploadReply, BodyTooLargeToKeepCountsAsUnreadable) {
    auto ok = upload_reply(200, "", false);
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value(), std::nullopt);
    auto bad = upload_reply(401, "", false);
    ASSERT_FALSE(bad.ok());
    EXPECT_EQ(bad.error(), err(std::nullopt, "HTTP 401", true));
}

// A time-out below one second is reported as 1 s, not 0 s; the expected texts for the 400 ms agent
// below rest on this as well.
TEST(UploadTimeoutMessage, WholeSecondsOfTheTimeout) {
    EXPECT_EQ(upload_timeout_message(UPLOAD_TIMEOUT), "no reply from Moxen within 15 s");
    EXPECT_EQ(upload_timeout_message(std::chrono::milliseconds(300)), "no reply from Moxen within 1 s");
}

// Over real HTTP to the stand-in.
class UploadExchange : public ::testing::Test {
protected:
    // Members are built in declaration order and both agents take the clock, so it has to stay
    // above them. Its fixed start makes the "time" field of a sent body predictable.
    std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
    CloudStub stub;
    // Generous for a loaded machine; `short_agent` for the cases that wait out the time-out.
    std::shared_ptr<UploadAgent> agent = make_upload_agent(std::chrono::milliseconds(10000), clock);
    std::shared_ptr<UploadAgent> short_agent = make_upload_agent(std::chrono::milliseconds(400), clock);
    UploadTarget target() const {
        UploadTarget t = TARGET;
        // The extra slashes make the exchanges cover the trimming too: the stub must still see
        // /api/v1/records.
        t.api_url = stub.url("//");
        return t;
    }
    std::vector<UploadRecord> batch = {rec(12, "1", "4\"2\xC3\xA9", 1717243200123456), rec(11, "2", "17", 1717243100000000)};
};

TEST_F(UploadExchange, SendsTheExactBodyWithOnlyTheFramingHeaders) {
    stub.reply("/api/v1/records", StubReply::json(200, R"({"club_name":"Ski Club"})"));
    auto r = upload_records(*agent, target(), 7, batch);
    ASSERT_TRUE(r.ok()) << r.error().message;
    EXPECT_EQ(r.value(), std::optional<std::string>("Ski Club"));

    auto reqs = stub.requests();
    ASSERT_EQ(reqs.size(), 1u);
    const auto& q = reqs[0];
    EXPECT_EQ(q.method, "POST");
    EXPECT_EQ(q.target, "/api/v1/records");
    // TARGET can be used in place of target() because the address is not part of the body. The
    // time is the clock's microseconds cut to whole seconds.
    EXPECT_EQ(q.body, upload_body(TARGET, 7, batch, FakeClock::DEFAULT_START_US / 1000000));
    EXPECT_EQ(q.header("content-type"), "application/json");
    EXPECT_EQ(q.header("user-agent"), "talven-app/0.1.0");
    EXPECT_EQ(q.header("content-length"), std::to_string(q.body.size()));
    std::vector<std::string> names;
    for (const auto& [name, value] : q.headers) names.push_back(name);
    // The full list of names is compared, so a header that the client adds by itself, such as
    // "accept", makes the test fail.
    EXPECT_EQ(names, (std::vector<std::string>{"content-length", "content-type", "host", "user-agent"}));
}

TEST_F(UploadExchange, LargeBatchGoesWithoutExpectContinue) {
    std::vector<UploadRecord> big;
    // Past a megabyte, where the client would otherwise ask to continue first.
    for (uint32_t i = 0; i < 100; ++i)
        big.push_back(rec(i, "1", std::to_string(i) + std::string(11000, 'b'), 1717243200000000 + i));
    stub.reply("/api/v1/records", StubReply::json(200, "{}"));
    auto r = upload_records(*agent, target(), 7, big);
    ASSERT_TRUE(r.ok()) << r.error().message;
    auto q = stub.requests().at(0);
    // The filler alone is 100 times 11000 bytes, or 1,100,000, which is above 1 MiB (1,048,576).
    EXPECT_GT(q.body.size(), 1100000u);
    EXPECT_FALSE(q.has_header("expect"));
    EXPECT_EQ(q.body, upload_body(TARGET, 7, big, FakeClock::DEFAULT_START_US / 1000000));
}

TEST_F(UploadExchange, RedirectIsAFailureAndIsNotFollowed) {
    StubReply moved = StubReply::json(301, R"({"club_name":"X"})");
    moved.headers = {{"Location", stub.url("/elsewhere")}};
    stub.reply("/api/v1/records", moved);
    // The new address would answer 200, so a client that followed the redirect would report
    // success and leave a second request on the stub.
    stub.reply("/elsewhere", StubReply::json(200, "{}"));
    auto r = upload_records(*agent, target(), 7, batch);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), err(std::nullopt, "HTTP 301", true));
    EXPECT_EQ(stub.requests().size(), 1u);
}

TEST_F(UploadExchange, CodedRejectionFromTheServer) {
    stub.reply("/api/v1/records", StubReply::json(401, R"({"error":2,"message":"nope"})"));
    auto r = upload_records(*agent, target(), 7, batch);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), err(2, "Invalid club or PIN; use Change club in Settings", false));
}

TEST_F(UploadExchange, BrokenExchangesGiveBackoffWithoutCode) {
    struct Case {
        const char* name;
        StubReply reply;
        std::string message;  // empty: the client's own text, not checked
    } cases[] = {
        {"never answers", StubReply::never(), "no reply from Moxen within 1 s"},
        {"closes mid-reply", StubReply::close_mid_reply(200, std::string(2000, 'x')), ""},
        {"answers too late", [] {
             StubReply r = StubReply::json(200, "{}");
             r.delay = std::chrono::milliseconds(1500);
             return r;
         }(),
         "no reply from Moxen within 1 s"},
    };
    for (const auto& c : cases) {
        stub.reply("/api/v1/records", c.reply);
        // A set message marks the cases that wait out the limit, and these use the 400 ms agent.
        // The closed connection gets the 10 s one, so that a slow machine doesn't turn it into a
        // time-out.
        bool stalls = !c.message.empty();
        auto r = upload_records(stalls ? *short_agent : *agent, target(), 7, batch);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().code, std::nullopt) << c.name;
        EXPECT_TRUE(r.error().backoff) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(r.error().message, c.message) << c.name;
        } else {
            EXPECT_FALSE(r.error().message.empty()) << c.name;
            // The time-out text contains "within", so its absence shows that the broken connection
            // was not reported as a time-out.
            EXPECT_EQ(r.error().message.find("within"), std::string::npos) << c.name;
        }
        // Held requests let go before the next case.
        stub.stop();
        stub.start();
    }
}

TEST_F(UploadExchange, RefusedConnectionGivesTheClientsText) {
    stub.stop();
    auto r = upload_records(*agent, target(), 7, batch);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().code, std::nullopt);
    EXPECT_TRUE(r.error().backoff);
    // Leaving off the first letter accepts both "Connect" and "connect".
    EXPECT_NE(r.error().message.find("onnect"), std::string::npos) << r.error().message;
}

// Each body carries 3 MiB of padding, more than is kept. The club name stands at the very start,
// yet it is not picked out: an oversized body counts as unreadable as a whole.
TEST_F(UploadExchange, HugeReplyBodies) {
    std::string huge = R"({"club_name":"Big","pad":")" + std::string(3 << 20, 'p') + "\"}";
    stub.reply("/api/v1/records", StubReply::json(200, huge));
    auto ok = upload_records(*agent, target(), 7, batch);
    ASSERT_TRUE(ok.ok()) << ok.error().message;
    EXPECT_EQ(ok.value(), std::nullopt);

    stub.reply("/api/v1/records", StubReply::json(401, R"({"error":2,"pad":")" + std::string(3 << 20, 'p') + "\"}"));
    auto bad = upload_records(*agent, target(), 7, batch);
    ASSERT_FALSE(bad.ok());
    // Code 2 is lost with the body, so this 401 backs off, unlike the same code in a small reply.
    EXPECT_EQ(bad.error(), err(std::nullopt, "HTTP 401", true));
}

// A file address must give an error and not the content of a local path. It comes back as a
// back-off, the same class as a failed connection.
TEST_F(UploadExchange, OtherSchemesAreRefused) {
    UploadTarget t = target();
    t.api_url = "file:///etc";
    auto r = upload_records(*agent, t, 7, batch);
    ASSERT_FALSE(r.ok());
    EXPECT_TRUE(r.error().backoff);
}

}  // namespace
}  // namespace talven
