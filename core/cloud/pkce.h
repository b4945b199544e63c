// The proof key of the browser login: random tokens for the verifier and
// the state, and the S256 code challenge.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace talven {

// base64 with the URL-safe alphabet and no padding: 32 bytes give 43 characters.
std::string base64url_encode(const std::array<uint8_t, 32>& bytes);

// 32 bytes from the system's cryptographic random source, base64url-encoded.
std::string random_token();

// base64url of the SHA-256 digest of the verifier's characters.
std::string code_challenge(std::string_view verifier);

}  // namespace talven
