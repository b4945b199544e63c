#include "gtk/exit_install.h"

#include "shell/update/install_update.h"

namespace talven::gtk {

void install_update_at_exit(App&, PendingUpdate update) {
    // Verified again and installed through pkexec, which waits for the
    // password; it returns only when nothing was installed.
    (void)install_pending_update(update);
}

}  // namespace talven::gtk
