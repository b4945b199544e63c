// Minisign public keys and signatures, and their verification (Ed25519
// through libsodium).
//
// A public-key file: an untrusted comment line, then the Base64 of "Ed",
// the 8-byte key id and the 32-byte key. A signature file: an untrusted
// comment line; the Base64 of the algorithm ("Ed": the signature covers the
// data itself, "ED": it covers the data's BLAKE2b-512 hash), the key id and
// the 64-byte signature; "trusted comment: " and its text; the Base64 of
// the global signature over the signature followed by the trusted comment.
// The program receives both files as the standard Base64 of the whole file.
//
// Pure functions; any thread.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace talven {

struct MinisignPublicKey {
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
    bool prehashed = false;  // "ED"
    std::array<uint8_t, 8> key_id{};
    std::array<uint8_t, 64> signature{};
    std::string trusted_comment;  // after "trusted comment: "
    std::array<uint8_t, 64> global_signature{};
};

// Standard Base64 with padding; the error says where it went wrong.
Result<std::string> decode_base64(std::string_view text);

// From the Base64 of the whole file.
Result<MinisignPublicKey> read_minisign_public_key(std::string_view base64_file);
Result<MinisignSignature> read_minisign_signature(std::string_view base64_file);

// Key id, then the signature over `data` (or its hash), then the global
// signature.
Result<void> verify_minisign(const MinisignPublicKey& key, const MinisignSignature& sig, std::string_view data);
// The same over the whole file open at `fd` (read with pread; the hashed
// form in pieces, the older form mapped), so a large package is never
// copied into memory.
Result<void> verify_minisign_fd(const MinisignPublicKey& key, const MinisignSignature& sig, int fd);

}  // namespace talven
