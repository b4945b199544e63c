// A minisign key pair made for the tests with the minisign program, and
// signatures made with it: real files of the format, handed around as the
// updater receives them (the standard Base64 of the whole file).
//
// The key pair lives in a fresh folder of its own and is never the
// program's built-in key.
#pragma once

#include <string>

#include "temp_dir.h"

namespace talven::testing {

class MinisignSigner {
public:
    MinisignSigner();  // generates the pair; throws when minisign fails

    // Base64 of the public-key file.
    const std::string& public_key() const { return public_key_; }
    // Base64 of the signature file for `data` with `trusted_comment`;
    // `prehashed` signs the BLAKE2b-512 hash ("ED"), else the data ("Ed").
    std::string sign(const std::string& data, const std::string& trusted_comment, bool prehashed = true) const;

private:
    TempDir dir_;
    std::string public_key_;
};

std::string base64(const std::string& bytes);

}  // namespace talven::testing
