// Tests only: with the test flag, TALVEN_TEST_CLOUD ("http://127.0.0.1:{port}")
// stands in for the cloud service's web and API hosts, and
// TALVEN_TEST_LOGIN_PORT for the login's callback port, so a window test's
// stand-in service answers the login, the data API and the uploads. Only a
// loopback address is taken: even a test start never sends a login
// elsewhere. Without the flag the built-in hosts always hold.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"
#include "cloud/cloud_hosts.h"

namespace talven::gtk {

struct TestCloud {
    CloudHosts hosts;
    std::optional<uint16_t> login_port;
};

// `cloud` and `login_port` are the variables' values (null when unset).
// Unset leaves `built_in` as it is; a value that is not a loopback http
// address with a port, or not a port number, is refused with the reason.
Result<TestCloud> test_cloud(const CloudHosts& built_in, const char* cloud, const char* login_port);

}  // namespace talven::gtk
