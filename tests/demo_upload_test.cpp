// The demonstration's upload stand-in: it accepts what the program sends for
// the demonstration club and answers every other request the way the cloud
// service's contract lets the program show why.
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "upload_check.h"

namespace {

using nlohmann::json;
using talven::demo::answer_upload;
using talven::demo::DemoClub;

// The id and PIN are the ones good_body sends, so an unchanged body is accepted and any refusal
// comes from what a test altered.
const DemoClub CLUB{"3f6c2a9e-8b41-4d7a-9e05-b2c7d1a4f860", "Demo Club", "24680"};

// A body as the program builds it (keys in its order, one record).
json good_body() {
    // Parsed anew on each call, so a test can alter its copy freely. This json type keeps object
    // keys sorted, which is why dump() writes them in the alphabetical order seen here.
    return json::parse(R"({"application_id":"talven-bridge","classname":"Talven",
        "club":"3f6c2a9e-8b41-4d7a-9e05-b2c7d1a4f860","device_num":1,
        "install_id":"6a1f0c8e-2d4b-4e7f-9a3c-5b8d0e1f2a47","name":"Talven #1","pin":"24680",
        "records":[{"bib":"12","ch":"1","microseconds":1781590800500000,"record_num":1,"record_type":"0"}],
        "time":1781600000,"uuid":"3f6c2a9e-8b41-4d7a-9e05-000200000001"})");
}

TEST(DemoUpload, AcceptsTheProgramsBatchForTheDemoClubWithItsName) {
    auto a = answer_upload(CLUB, "application/json", good_body().dump());
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(json::parse(a.body), json::parse(R"({"club_name":"Demo Club"})"));
    // Parameters after the media type are ignored, so a charset doesn't turn the request into a
    // 415.
    EXPECT_EQ(answer_upload(CLUB, "application/json; charset=utf-8", good_body().dump()).status, 200);
    json upper = good_body();
    // The club id is compared without regard to case, as hex digits may arrive in either.
    upper["club"] = "3F6C2A9E-8B41-4D7A-9E05-B2C7D1A4F860";
    EXPECT_EQ(answer_upload(CLUB, "application/json", upper.dump()).status, 200);
}

TEST(DemoUpload, AnotherClubOrPinIsRefusedWithCodeTwo) {
    // Each value differs from the accepted one in its last digit alone (24680 to 24681, f860 to
    // f861), so a comparison of just a prefix would be caught. The body is otherwise well formed,
    // which makes this a 401 with a code and not a 400.
    for (auto [key, value] : {std::pair{"pin", "24681"}, {"club", "3f6c2a9e-8b41-4d7a-9e05-b2c7d1a4f861"}}) {
        json body = good_body();
        body[key] = value;
        auto a = answer_upload(CLUB, "application/json", body.dump());
        EXPECT_EQ(a.status, 401) << key;
        EXPECT_EQ(json::parse(a.body)["error"], 2) << key;
    }
}

TEST(DemoUpload, MalformedRequestsAreRefusedWithAMessageAndNoCode) {
    struct Case {
        const char* what;
        std::string content_type;
        std::string body;
        int status;
    };
    auto without = [](const char* key) {
        json b = good_body();
        b.erase(key);
        return b.dump();
    };
    // Adds the key or replaces its value, so the same helper covers wrong types and empty lists.
    auto with = [](const char* key, json value) {
        json b = good_body();
        b[key] = std::move(value);
        return b.dump();
    };
    auto with_record = [](const char* key, json value) {
        json b = good_body();
        b["records"][0][key] = std::move(value);
        return b.dump();
    };
    // The content type alone decides the 415 cases, since their bodies are good. The rest are sent
    // as JSON and get 400, whether the text can't be parsed, a key is absent or a value has the
    // wrong type. Numbers must be whole: 1.5 is no time, and digits inside a text are no number.
    const Case cases[] = {
        {"form body", "application/x-www-form-urlencoded", good_body().dump(), 415},
        {"no content type", "", good_body().dump(), 415},
        {"not JSON", "application/json", "{\"club\":", 400},
        {"an array", "application/json", "[]", 400},
        {"no pin", "application/json", without("pin"), 400},
        {"device_num as text", "application/json", with("device_num", "1"), 400},
        {"fractional time", "application/json", with("time", 1.5), 400},
        {"no records", "application/json", without("records"), 400},
        {"empty records", "application/json", with("records", json::array()), 400},
        {"record not an object", "application/json", with("records", json::array({1})), 400},
        {"record without bib", "application/json",
         [] {
             // with_record can set a record's key but not remove it, so this body is built on the
             // spot by a lambda that is called at once.
             json b = good_body();
             b["records"][0].erase("bib");
             return b.dump();
         }(),
         400},
        {"microseconds as text", "application/json", with_record("microseconds", "1781590800500000"), 400},
    };
    for (const Case& c : cases) {
        auto a = answer_upload(CLUB, c.content_type, c.body);
        EXPECT_EQ(a.status, c.status) << c.what;
        // With exceptions off, a reply that isn't JSON parses to a discarded value, so it fails
        // the is_object check below and doesn't end the test with a throw.
        json reply = json::parse(a.body, nullptr, false);
        ASSERT_TRUE(reply.is_object()) << c.what;
        // The code is what sets a wrong club or PIN apart from a malformed request, so it must be
        // absent here.
        EXPECT_FALSE(reply.contains("error")) << c.what;
        EXPECT_TRUE(reply["message"].is_string()) << c.what;
    }
}

}  // namespace
