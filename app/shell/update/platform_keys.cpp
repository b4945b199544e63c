/*
 * Names this build's package for the manifest lookup. The processor is fixed at compile time, so
 * an i686 build on a 64-bit machine still gives "linux-i686-deb", then "linux-i686".
 */
#include "shell/update/platform_keys.h"

#include <fmt/format.h>

namespace talven {

std::string_view build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i686";
#elif defined(__arm__)
    return "armv7";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    // Still forms ordinary keys, such as "linux-unknown-deb".
    return "unknown";
#endif
}

std::vector<std::string> platform_keys(std::string_view os, std::string_view arch, std::string_view kind) {
    return {fmt::format("{}-{}-{}", os, arch, kind), fmt::format("{}-{}", os, arch)};
}

std::vector<std::string> build_platform_keys() { return platform_keys("linux", build_arch(), UPDATE_PACKAGE_KIND); }

}  // namespace talven
