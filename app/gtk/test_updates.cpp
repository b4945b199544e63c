/*
 * Turns a copy of the updater settings towards a loopback test host. No host gives an empty
 * optional; a malformed host or an incomplete set of variables gives an error.
 */
#include "gtk/test_updates.h"

#include <memory>
#include <string_view>

namespace talven::gtk {

Result<std::optional<UpdaterSettings>> test_updater_settings(UpdaterSettings settings, const TestUpdateVars& vars) {
    if (!vars.host) return std::optional<UpdaterSettings>();
    std::string_view host = vars.host;
    // The prefix is 18 characters long; at least one digit, and nothing else, must follow it.
    if (host.substr(0, 18) != "https://127.0.0.1:" || host.size() == 18 ||
        host.substr(18).find_first_not_of("0123456789") != std::string_view::npos)
        return fail(std::string("TALVEN_TEST_UPDATE_HOST must be https://127.0.0.1:{port}"));
    if (!vars.key || !vars.ca || !vars.helper)
        return fail(std::string("TALVEN_TEST_UPDATE_KEY, _CA and _HELPER go with TALVEN_TEST_UPDATE_HOST"));
    settings.check.manifest_url = std::string(host) + UPDATE_MANIFEST_PATH;
    settings.check.public_key = vars.key;
    settings.check.ca_file = vars.ca;
    // The install settings sit behind a shared pointer, so a copy is changed and swapped in, and
    // other holders keep the old values. settings.install must not be null.
    auto install = std::make_shared<InstallSettings>(*settings.install);
    install->public_key = vars.key;
    install->deb.installed_program = install->deb.running_program;
    install->deb.helper = vars.helper;
    if (vars.pkexec) install->deb.pkexec = vars.pkexec;
    settings.install = std::move(install);
    return std::optional<UpdaterSettings>(std::move(settings));
}

}  // namespace talven::gtk
