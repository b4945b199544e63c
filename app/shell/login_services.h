// The shell's services for the login and the club PIN job: the login's
// address goes to the Shell's opener as a page that forwards to it, written
// in `page_folder` and removed when the login ends (see login_page.h);
// "auth" goes out through Shell::emit (queued, so the thread "oauth" never
// waits for the window), and the pause before a new login is the runtime's
// sleep, cut short when the program shuts down.
#pragma once

#include <filesystem>
#include <memory>

#include "cloud/auth_services.h"
#include "shell/app.h"

namespace talven {

// `app` must outlive every login task (its runtime does the sleeping);
// the emitter and opener hold the Shell itself, for the thread "oauth".
AuthServices shell_auth_services(App& app, std::shared_ptr<Logger> logger, CloudHosts hosts,
                                 std::filesystem::path page_folder);

}  // namespace talven
