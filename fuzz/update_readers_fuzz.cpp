// The readers of what the update host sends: the release manifest, the
// minisign public-key and signature files (as Base64 text), versions,
// publication times and the first bytes of a package that tell its kind.
// The first byte picks the reader; whatever they read must not crash, and
// what parses must survive the signature check.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "shell/update/installer.h"
#include "shell/update/manifest.h"
#include "shell/update/minisign.h"
#include "shell/update/package_signature.h"
#include "shell/update/platform_keys.h"
#include "shell/update/rfc3339.h"
#include "shell/update/semver.h"

using namespace talven;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
        case 0: {
            auto m = read_manifest(in);
            if (m) {
                (void)to_string(m->version);
                (void)choose_package(*m, platform_keys("linux", "x86_64", "deb"));
            }
            break;
        }
        case 1:
            (void)read_minisign_public_key(in);
            break;
        case 2: {
            auto sig = read_minisign_signature(in);
            if (sig) {
                MinisignPublicKey key;
                key.key_id = sig->key_id;  // reaches the signature checks
                (void)verify_minisign(key, *sig, in);
            }
            break;
        }
        case 3: {
            // Key and signature text split at the first newline, then the whole check.
            size_t nl = in.find('\n');
            std::string_view key = in.substr(0, nl);
            std::string_view sig = nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);
            (void)verify_update_package(key, sig, "package", "0.2.0");
            break;
        }
        case 4: {
            auto v = parse_semver(in);
            if (v) {
                auto again = parse_semver(to_string(*v));
                if (!again || compare_semver(*v, *again) != 0) __builtin_trap();  // written out, read back the same
            }
            (void)parse_rfc3339(in);
            break;
        }
        case 5:
            (void)detect_package_kind(in);
            break;
    }
    return 0;
}
