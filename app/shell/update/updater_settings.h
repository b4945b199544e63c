// The updater's settings: what the update task checks against and what an
// install of the update it found needs. Built once from the built-in
// settings (update host, public key); tests build their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <talven/built_in.h>

#include "shell/update/installer.h"
#include "shell/update/pkexec_launcher.h"
#include "shell/update/updater.h"

namespace talven {

// The pause after every pass of the update task, whatever it found.
inline constexpr std::chrono::seconds UPDATE_CHECK_INTERVAL{21600};
inline constexpr const char* UPDATE_MANIFEST_PATH = "/talven-app/latest.json";
inline constexpr const char* APP_NAME = "Talven App";  // in the update's folder, file and log names
inline constexpr const char* UPDATER_USER_AGENT = built_in::UPDATER_USER_AGENT;

struct InstallSettings {
    std::string public_key;  // Base64 of a minisign public-key file
    InstallMode mode = InstallMode::Passive;
    std::vector<std::string> installer_args;  // none are set
    std::vector<std::string> program_args;    // the program's own, after its path
    std::filesystem::path temp_base;          // empty: the system's temporary folder
    std::string system_root;                  // for msiexec's path
    size_t unpack_limit = size_t{256} << 20;  // an installer taken out of a zip archive
    DebInstallPaths deb;                      // this build's kind: pkexec, the helper, the program
    std::shared_ptr<InstallerLauncher> launcher;
};

struct UpdaterSettings {
    UpdaterConfig check;
    std::chrono::nanoseconds interval = UPDATE_CHECK_INTERVAL;
    std::shared_ptr<const InstallSettings> install;
};

// From the built-in update host and public key, this build's platform keys,
// this system's installer launcher and the program's own arguments (for
// the restart after an install).
UpdaterSettings built_in_updater_settings(std::vector<std::string> program_args);

}  // namespace talven
