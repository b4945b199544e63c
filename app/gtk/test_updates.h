// Tests only: with the test flag, TALVEN_TEST_UPDATE_HOST
// ("https://127.0.0.1:{port}") stands in for the update host, with
// TALVEN_TEST_UPDATE_KEY (the Base64 of a minisign public-key file) for the
// built-in key, TALVEN_TEST_UPDATE_CA (a PEM file) for the authorities
// trusted, and TALVEN_TEST_UPDATE_HELPER for the package's update helper;
// the running program counts as the one the package installed. Only a
// loopback https address is taken. Without the flag, or without the host,
// a test start runs no update task (the window suites run offline).
#pragma once

#include <optional>

#include "base/result.h"
#include "shell/update/updater_settings.h"

namespace talven::gtk {

struct TestUpdateVars {
    const char* host = nullptr;
    const char* key = nullptr;
    const char* ca = nullptr;
    const char* helper = nullptr;
    const char* pkexec = nullptr;  // optional
};

// None when `host` is unset; else `built_in` pointed at the test's host.
Result<std::optional<UpdaterSettings>> test_updater_settings(UpdaterSettings built_in, const TestUpdateVars& vars);

}  // namespace talven::gtk
