// Opening a link with the desktop's default handler: runs "xdg-open" (found
// on PATH) with the URL as its one argument, directly, never through a
// shell, so nothing in the URL is interpreted. The child inherits no file
// descriptor above standard error (a listening login socket must not stay
// open in a browser). It is reaped on a detached thread; only a failure to
// start it is reported.
//
// Threads: any.
#pragma once

#include <string>

#include "base/result.h"

namespace talven {

inline constexpr const char* DESKTOP_OPENER = "xdg-open";

Result<void> open_with_desktop(const std::string& url);

}  // namespace talven
