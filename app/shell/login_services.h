// The shell's services for the login and the club PIN job: the login's
// start address goes to the Shell's opener; "auth" goes out through
// Shell::emit (queued, so the thread "oauth" never waits for the window),
// and the pause before a new login is the runtime's sleep, cut short when
// the program shuts down.
#pragma once

#include <memory>

#include "cloud/auth_services.h"
#include "shell/app.h"

namespace talven {

// `app` must outlive every login task (its runtime does the sleeping);
// the emitter and opener hold the Shell itself, for the thread "oauth".
AuthServices shell_auth_services(App& app, std::shared_ptr<Logger> logger, CloudHosts hosts);

}  // namespace talven
