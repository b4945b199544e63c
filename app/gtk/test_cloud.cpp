/*
 * Builds the cloud hosts for a test start from two optional texts. The built-in hosts are copied
 * first and overwritten only once an override has passed its check; the login port is read apart,
 * so either can be set without the other. The first refused value ends the call with an error.
 */
#include "gtk/test_cloud.h"

#include <charconv>
#include <regex>
#include <string_view>

namespace talven::gtk {

namespace {

std::optional<uint16_t> port_number(std::string_view text) {
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars stops at the first character that is no digit, so the comparison with the end
    // refuses "80a".
    if (ec != std::errc() || end != text.data() + text.size() || value == 0 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

}  // namespace

Result<TestCloud> test_cloud(const CloudHosts& built_in, const char* cloud, const char* login_port) {
    TestCloud out{built_in, std::nullopt};
    if (cloud && *cloud) {
        static const std::regex LOOPBACK(R"(^http://127\.0\.0\.1:(\d{1,5})$)");
        std::cmatch m;
        // \d{1,5} still matches 99999, so the captured digits go through port_number too.
        if (!std::regex_match(cloud, m, LOOPBACK) || !port_number(m[1].str())) {
            return fail(std::string("TALVEN_TEST_CLOUD must be http://127.0.0.1:{port}"));
        }
        const std::string base = cloud;
        out.hosts.default_api_url = base;
        out.hosts.authorize_url = base + "/login/authorize";
        out.hosts.data_api_base = base + "/data-api";
    }
    if (login_port && *login_port) {
        out.login_port = port_number(login_port);
        if (!out.login_port) return fail(std::string("TALVEN_TEST_LOGIN_PORT must be a port number"));
    }
    return out;
}

}  // namespace talven::gtk
