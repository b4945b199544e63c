// The test start's stand-in cloud: only a loopback http address with a port
// replaces the built-in hosts, and nothing replaces them when unset.
#include <gtest/gtest.h>

#include "gtk/test_cloud.h"

using namespace talven;
using namespace talven::gtk;

TEST(TestCloud, UnsetKeepsTheBuiltInHosts) {
    CloudHosts built_in;
    // The cast gives both entries of the braced list one type; nullptr beside a string literal
    // leaves the loop nothing to deduce.
    for (const char* empty : {static_cast<const char*>(nullptr), ""}) {
        auto r = test_cloud(built_in, empty, empty);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().hosts.default_api_url, built_in.default_api_url);
        EXPECT_EQ(r.value().hosts.authorize_url, built_in.authorize_url);
        EXPECT_EQ(r.value().hosts.data_api_base, built_in.data_api_base);
        EXPECT_EQ(r.value().hosts.oauth_client_id, built_in.oauth_client_id);
        // No value here, and not some default port, is how a caller sees that none was asked for.
        EXPECT_FALSE(r.value().login_port.has_value());
    }
}

TEST(TestCloud, ALoopbackAddressTakesEveryHostButTheClientId) {
    CloudHosts built_in;
    auto r = test_cloud(built_in, "http://127.0.0.1:41234", "40111");
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(r.value().hosts.default_api_url, "http://127.0.0.1:41234");
    EXPECT_EQ(r.value().hosts.authorize_url, "http://127.0.0.1:41234/login/authorize");
    EXPECT_EQ(r.value().hosts.data_api_base, "http://127.0.0.1:41234/data-api");
    EXPECT_EQ(r.value().hosts.oauth_client_id, built_in.oauth_client_id);
    EXPECT_EQ(r.value().login_port, 40111);
}

TEST(TestCloud, AnythingElseIsRefused) {
    struct Case {
        const char* cloud;
        const char* port;
    };
    // In the address with an @, the part before it is user information and the host is
    // example.net, so a check of the beginning alone would let it through. Rows with a null cloud
    // can fail only by their port, which must be all digits and lie from 1 to 65535.
    const Case cases[] = {
        {"http://example.net:8080", nullptr}, {"https://127.0.0.1:8080", nullptr}, {"http://127.0.0.1", nullptr},
        {"http://127.0.0.1:8080/", nullptr},  {"http://127.0.0.1:0", nullptr},     {"http://127.0.0.1:99999", nullptr},
        {"http://127.0.0.2:8080", nullptr},   {"http://127.0.0.1:80@example.net:1", nullptr},
        {nullptr, "0"},                       {nullptr, "65536"},                  {nullptr, "12a"},
        {nullptr, "-5"},
    };
    for (const auto& c : cases) {
        auto r = test_cloud(CloudHosts{}, c.cloud, c.port);
        EXPECT_FALSE(r.ok()) << (c.cloud ? c.cloud : "") << " " << (c.port ? c.port : "");
    }
}
