// A certificate authority made for the tests and a server certificate it
// signed for 127.0.0.1 and localhost, written as PEM files into a folder.
// Clients trust `ca_cert` (and nothing else needs to change); the stand-in
// servers serve `server_cert` with `server_key`.
#pragma once

#include <filesystem>
#include <string>

namespace talven::testing {

struct TestTls {
    std::string ca_cert;
    std::string server_cert;
    std::string server_key;
};

// Fresh keys each call; throws std::runtime_error when OpenSSL fails.
TestTls make_test_tls(const std::filesystem::path& dir);

}  // namespace talven::testing
