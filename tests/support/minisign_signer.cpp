/*
 * Makes keys and signatures by running the minisign program through the shell and reading back the
 * files it writes. The constructor has to create the key pair first, because sign uses the secret
 * key from the same folder. Each sign call reuses the same file names there, so calls on one
 * signer must not overlap.
 */
#include "minisign_signer.h"

#include <sodium.h>

#include <cstdlib>
#include <stdexcept>

namespace talven::testing {
namespace {

std::string quoted(const std::filesystem::path& p) { return "'" + p.string() + "'"; }

void run(const std::string& command) {
    // With /dev/null as input, a prompt meets end of file instead of hanging the test.
    if (std::system((command + " </dev/null >/dev/null 2>&1").c_str()) != 0)
        throw std::runtime_error("minisign failed: " + command);
}

}  // namespace

std::string base64(const std::string& bytes) {
    if (sodium_init() < 0) throw std::runtime_error("libsodium");
    // The length macro counts the terminating NUL: 3 bytes give 5, trimmed to 4 characters below.
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

MinisignSigner::MinisignSigner() {
    // -W makes a key without a password, so signing needs no prompt.
    run("minisign -G -f -W -p " + quoted(dir_ / "test.pub") + " -s " + quoted(dir_ / "test.key"));
    public_key_ = base64(read_file(dir_ / "test.pub"));
}

std::string MinisignSigner::sign(const std::string& data, const std::string& trusted_comment, bool prehashed) const {
    write_file(dir_ / "package", data);
    write_file(dir_ / "comment", trusted_comment);
    std::filesystem::remove(dir_ / "package.minisig");
    // The comment goes through a file so that TABs and quotes reach minisign as they are.
    run(std::string("minisign -S") + (prehashed ? "" : " -l") + " -s " + quoted(dir_ / "test.key") + " -m " +
        quoted(dir_ / "package") + " -x " + quoted(dir_ / "package.minisig") + " -t \"$(cat " +
        quoted(dir_ / "comment") + ")\"");
    return base64(read_file(dir_ / "package.minisig"));
}

}  // namespace talven::testing
