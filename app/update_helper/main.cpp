// talven-app-install-update PACKAGE VERSION: installs a signed update of
// the program as root. Run only through pkexec (its polkit action is
// net.talven.app.install-update); see shell/update/root_install.h.
#include <talven/built_in.h>

#include "shell/update/root_install.h"

int main(int argc, char** argv) {
    talven::RootInstallSetup setup;
    // Root's own folder for the copy it checks and installs.
    setup.work_root = "/var/lib/talven-app";
    setup.public_key = talven::built_in::UPDATER_PUBLIC_KEY;
    setup.package_name = talven::built_in::PACKAGE_NAME;
    return talven::run_root_install(setup, argc, argv);
}
