/*
 * Fills one settings value from the built-in constants, the platform keys and the system's install
 * paths; the update check and the install get the same public key.
 */
#include "shell/update/updater_settings.h"

#include <cstdlib>

#include <talven/built_in.h>

#include "shell/commands/immediate_commands.h"
#include "shell/update/platform_keys.h"

namespace talven {

UpdaterSettings built_in_updater_settings(std::vector<std::string> program_args) {
    UpdaterSettings s;
    s.check.manifest_url = std::string(built_in::UPDATE_HOST) + UPDATE_MANIFEST_PATH;
    s.check.public_key = built_in::UPDATER_PUBLIC_KEY;
    s.check.current_version = APP_VERSION;
    s.check.platform_keys = build_platform_keys();
    s.check.user_agent = UPDATER_USER_AGENT;

    auto install = std::make_shared<InstallSettings>();
    install->public_key = built_in::UPDATER_PUBLIC_KEY;
    install->program_args = std::move(program_args);
    const char* root = std::getenv("SYSTEMROOT");
    // getenv returns null for an unset variable, and a std::string must not be assigned a null
    // pointer.
    install->system_root = root ? root : "";
    install->deb = system_deb_install_paths();
    install->launcher = system_installer_launcher();
    s.install = std::move(install);
    return s;
}

}  // namespace talven
