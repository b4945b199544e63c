// An offered release that is newer than the running version, as the
// updater found it in the manifest.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "shell/update/manifest.h"

namespace talven {

struct InstallSettings;  // updater_settings.h

struct FoundUpdate {
    std::string version;  // the offered version written out again, without "v"s
    std::string current_version;
    std::string url;
    std::string signature;  // Base64 of the minisign signature file
    std::string platform;   // the platform key used; empty without "platforms"
    std::optional<std::string> pub_date;
    std::optional<std::string> notes;
    ReleaseManifest manifest;  // as read
    // What installing it needs: the public key, the install mode, the
    // program's arguments, the launcher.
    std::shared_ptr<const InstallSettings> install;
};

}  // namespace talven
