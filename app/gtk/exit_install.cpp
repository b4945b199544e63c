#include "gtk/exit_install.h"

#include "shell/update/install_update.h"

namespace talven::gtk {

void install_update_at_exit(App&, PendingUpdate update) {
    // Verified again and started; this system has no installer of the
    // package kinds, so the exit goes on either way.
    (void)install_pending_update(update);
}

}  // namespace talven::gtk
