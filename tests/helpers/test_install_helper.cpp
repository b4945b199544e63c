// The update helper for the install tests: the same steps as the installed
// one, run unprivileged, with the root folder, the public key and apt-get
// taken from TALVEN_TEST_HELPER_ROOT, TALVEN_TEST_HELPER_KEY and
// TALVEN_TEST_HELPER_APT_GET, the installed version from the program
// TALVEN_TEST_HELPER_DPKG_QUERY, and dpkg-deb from
// TALVEN_TEST_HELPER_DPKG_DEB when that is set.
#include <cstdio>
#include <cstdlib>

#include "shell/update/root_install.h"

int main(int argc, char** argv) {
    const char* root = std::getenv("TALVEN_TEST_HELPER_ROOT");
    const char* key = std::getenv("TALVEN_TEST_HELPER_KEY");
    const char* apt = std::getenv("TALVEN_TEST_HELPER_APT_GET");
    const char* dpkg_query = std::getenv("TALVEN_TEST_HELPER_DPKG_QUERY");
    if (!root || !key || !apt || !dpkg_query) {
        std::fprintf(stderr, "test helper: TALVEN_TEST_HELPER_ROOT, _KEY, _APT_GET and _DPKG_QUERY must be set\n");
        return 2;
    }
    talven::RootInstallSetup setup;
    setup.work_root = root;
    setup.public_key = key;
    setup.apt_get = apt;
    setup.dpkg_query = dpkg_query;
    if (const char* dpkg_deb = std::getenv("TALVEN_TEST_HELPER_DPKG_DEB")) setup.dpkg_deb = dpkg_deb;
    setup.package_name = "talven-app";
    setup.require_root = false;
    return talven::run_root_install(setup, argc, argv);
}
