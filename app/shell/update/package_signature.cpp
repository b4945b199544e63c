/*
 * Runs an update package through one fixed sequence, whether its bytes come from memory or an open
 * descriptor: decode the key, decode the signature, verify the package, then compare versions. The
 * first failure ends the sequence and its error goes back to the caller. The version comparison
 * comes last, so the trusted comment is consulted only once verification has succeeded.
 */
#include "shell/update/package_signature.h"

#include <optional>

#include <fmt/format.h>

#include "shell/update/minisign.h"
#include "shell/update/semver.h"

namespace talven {
namespace {

// The "version:" field of a trusted comment's TAB-separated fields.
std::optional<std::string_view> signed_version(std::string_view comment) {
    // Goes field by field: "timestamp:1\tversion:1.2.0" fails on the first field, drops it with
    // its tab, then yields "1.2.0". The first match wins, and a bare "version:" gives an empty
    // view, not nullopt. The view points into the comment, which must outlive it.
    while (true) {
        size_t tab = comment.find('\t');
        std::string_view field = comment.substr(0, tab);
        if (field.substr(0, 8) == "version:") return field.substr(8);
        if (tab == std::string_view::npos) return std::nullopt;
        comment.remove_prefix(tab + 1);
    }
}

// Compares as semver only when both texts parse; otherwise they must match character for
// character.
bool same_version(std::string_view a, std::string_view b) {
    auto va = parse_semver(a), vb = parse_semver(b);
    if (va && vb) return compare_semver(*va, *vb) == 0;
    return a == b;
}

}  // namespace

namespace {

Result<void> check_signed_version(const MinisignSignature& sig, std::string_view announced_version) {
    auto signed_for = signed_version(sig.trusted_comment);
    if (!signed_for) return {};  // the settings do not require the field
    // Both sides get the same stripping, so a prefix on just one of them causes no mismatch.
    std::string_view signed_text = strip_leading_v(*signed_for);
    std::string_view announced = strip_leading_v(announced_version);
    if (!same_version(signed_text, announced))
        return fail(fmt::format("The update was signed for version {} but the update endpoint announced version {}. "
                                "The endpoint response may have been tampered with to force installing a different "
                                "release.",
                                signed_text, announced));
    return {};
}

}  // namespace

Result<void> verify_update_package(std::string_view public_key, std::string_view signature, std::string_view bytes,
                                   std::string_view announced_version) {
    auto key = read_minisign_public_key(public_key);
    if (!key) return fail(key.error());
    auto sig = read_minisign_signature(signature);
    if (!sig) return fail(sig.error());
    if (auto verified = verify_minisign(*key, *sig, bytes); !verified) return verified;
    return check_signed_version(*sig, announced_version);
}

Result<void> verify_update_package_fd(std::string_view public_key, std::string_view signature, int fd,
                                      std::string_view announced_version) {
    auto key = read_minisign_public_key(public_key);
    if (!key) return fail(key.error());
    auto sig = read_minisign_signature(signature);
    if (!sig) return fail(sig.error());
    if (auto verified = verify_minisign_fd(*key, *sig, fd); !verified) return verified;
    return check_signed_version(*sig, announced_version);
}

}  // namespace talven
