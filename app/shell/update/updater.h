// The updater: asks the update host's manifest whether a newer release
// exists, downloads its package and checks the package's signature.
//
// Every request has a connect time-out, a low-speed abort and an overall
// deadline, and the manifest and the package have size ceilings, so one
// stalled or hostile server cannot hold a check (and every check after it)
// for good. The package streams into a private file and is verified there.
//
// Threads: blocking calls, for a job of the blocking pool; any thread; no
// shared state.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "shell/update/found_update.h"
#include "shell/update/update_package.h"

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
    // The whole package download: at least ~150 KiB/s for the largest one.
    std::chrono::milliseconds download_timeout{std::chrono::minutes(30)};
    size_t manifest_limit = size_t{1} << 20;
    size_t package_limit = size_t{256} << 20;
    std::optional<std::string> ca_file;  // trust these authorities instead of the system's
    std::filesystem::path download_base;  // empty: the system's temporary folder
};

// Fails with "bad update URL: {}" or the https refusal before any request.
Result<void> check_manifest_url(const std::string& url);

// No update (204, or an offer not newer than the running version), the
// offer, or the failure's text.
Result<std::optional<FoundUpdate>> check_for_update(const UpdaterConfig& config);

// The package in its private file once its signature is verified.
Result<std::shared_ptr<UpdatePackage>> download_update(const UpdaterConfig& config, const FoundUpdate& update);

// The package's signature checked again from its file.
Result<void> verify_update_file(std::string_view public_key, const FoundUpdate& update, const UpdatePackage& package);

// "Not Found" for 404: the standard reason phrase, or "" for a code without one.
const char* http_reason_phrase(long status);

}  // namespace talven
