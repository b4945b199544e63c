/*
 * Makes the proof-key values of a login with libsodium: random_token draws 32 random bytes,
 * code_challenge hashes a verifier to 32 bytes, and both pass the result through the same unpadded
 * base64url encoder.
 */
#include "cloud/pkce.h"

#include <sodium.h>

#include <cstdlib>

namespace talven {

namespace {

void ensure_sodium() {
    // Thread-safe and idempotent; failing means no usable random source.
    static const bool ready = sodium_init() >= 0;
    if (!ready) std::abort();
}

}  // namespace

std::string base64url_encode(const std::array<uint8_t, 32>& bytes) {
    constexpr int variant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;
    // The length macro counts the terminating NUL, so this is 44 bytes, and the result can be read
    // as a C string.
    char out[sodium_base64_ENCODED_LEN(32, variant)];
    sodium_bin2base64(out, sizeof out, bytes.data(), bytes.size(), variant);
    return std::string(out);
}

std::string random_token() {
    ensure_sodium();
    std::array<uint8_t, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    std::string token = base64url_encode(bytes);
    // A plain memset of a buffer about to go out of scope could be optimised away; this call is
    // not.
    sodium_memzero(bytes.data(), bytes.size());
    return token;
}

std::string code_challenge(std::string_view verifier) {
    ensure_sodium();
    std::array<uint8_t, 32> digest{};
    static_assert(crypto_hash_sha256_BYTES == 32);
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(verifier.data()),
                       verifier.size());
    return base64url_encode(digest);
}

}  // namespace talven
