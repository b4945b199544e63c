// The last step of the exit: installing an update that waits, after the
// final save. Once it is installed the process becomes the new program; a
// failure (or a refusal at the password prompt) is ignored and the exit
// goes on.
#pragma once

#include "shell/app.h"

namespace talven::gtk {

void install_update_at_exit(App& app, PendingUpdate update);

}  // namespace talven::gtk
