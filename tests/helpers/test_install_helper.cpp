// The update helper for the install tests: the same steps as the installed
// one, run unprivileged, with the root folder, the public key and apt-get
// taken from TALVEN_TEST_HELPER_ROOT, TALVEN_TEST_HELPER_KEY and
// TALVEN_TEST_HELPER_APT_GET, and dpkg-deb from TALVEN_TEST_HELPER_DPKG_DEB
// when that is set.
#include <cstdio>
#include <cstdlib>

#include "shell/update/root_install.h"

int main(int argc, char** argv) {
    const char* root = std::getenv("TALVEN_TEST_HELPER_ROOT");
    const char* key = std::getenv("TALVEN_TEST_HELPER_KEY");
    const char* apt = std::getenv("TALVEN_TEST_HELPER_APT_GET");
    if (!root || !key || !apt) {
        std::fprintf(stderr, "test helper: TALVEN_TEST_HELPER_ROOT, _KEY and _APT_GET must be set\n");
        return 2;
    }
    talven::RootInstallSetup setup;
    setup.work_root = root;
    setup.public_key = key;
    setup.apt_get = apt;
    if (const char* dpkg_deb = std::getenv("TALVEN_TEST_HELPER_DPKG_DEB")) setup.dpkg_deb = dpkg_deb;
    setup.package_name = "talven-app";
    setup.require_root = false;
    return talven::run_root_install(setup, argc, argv);
}
