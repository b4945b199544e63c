#include "gtk/exit_install.h"

namespace talven::gtk {

void install_update_at_exit(App&, PendingUpdate) {
    // Updates are not installed on this system yet; the next start checks
    // again.
}

}  // namespace talven::gtk
