// The release manifest (latest.json on the update host) and the choice of
// this build's package in it.
//
// Pure functions; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"
#include "shell/update/rfc3339.h"
#include "shell/update/semver.h"

namespace talven {

struct ManifestPackage {
    std::string url;
    std::string signature;  // Base64 of a minisign signature file
};

struct ReleaseManifest {
    SemVer version;  // "version" (or "name"), leading "v"s dropped
    std::optional<std::string> notes;
    std::optional<std::string> pub_date_text;
    std::optional<Rfc3339Time> pub_date;
    // "platforms" in the manifest's order, when present.
    std::optional<std::vector<std::pair<std::string, ManifestPackage>>> platforms;
    ManifestPackage top_level;  // "url" and "signature" when "platforms" is absent
};

// Reads a manifest body. Keys other than the known ones are ignored; a JSON
// null reads as an absent optional key.
Result<ReleaseManifest> read_manifest(std::string_view body);

struct ChosenPackage {
    ManifestPackage package;
    std::string platform_key;  // empty for the top-level package
};

// With "platforms", the entry of the first of `keys` that is present;
// without, the top-level package.
Result<ChosenPackage> choose_package(const ReleaseManifest& manifest, const std::vector<std::string>& keys);

}  // namespace talven
