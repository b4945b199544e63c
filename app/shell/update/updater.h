// The updater: asks the update host's manifest whether a newer release
// exists, downloads its package and checks the package's signature.
//
// Every request has a connect time-out and a low-speed abort, and the
// manifest and the package have size ceilings, so one stalled or hostile
// server cannot hold a check (and every check after it) for good.
//
// Threads: blocking calls, for a job of the blocking pool; any thread; no
// shared state.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "shell/update/found_update.h"

namespace talven {

struct UpdaterConfig {
    std::string manifest_url;
    std::string public_key;       // Base64 of a minisign public-key file
    std::string current_version;  // the running version
    std::vector<std::string> platform_keys;
    std::string user_agent;
    std::chrono::milliseconds connect_timeout{20000};
    std::chrono::milliseconds manifest_timeout{30000};  // the whole manifest exchange
    long low_speed_bytes = 1024;                        // a second, for low_speed_time
    std::chrono::seconds low_speed_time{60};
    size_t manifest_limit = size_t{1} << 20;
    size_t package_limit = size_t{256} << 20;
    std::optional<std::string> ca_file;  // trust these authorities instead of the system's
};

// Fails with "bad update URL: {}" or the https refusal before any request.
Result<void> check_manifest_url(const std::string& url);

// No update (204, or an offer not newer than the running version), the
// offer, or the failure's text.
Result<std::optional<FoundUpdate>> check_for_update(const UpdaterConfig& config);

// The package's bytes once their signature is verified.
Result<std::string> download_update(const UpdaterConfig& config, const FoundUpdate& update);

// "Not Found" for 404: the standard reason phrase, or "" for a code without one.
const char* http_reason_phrase(long status);

}  // namespace talven
