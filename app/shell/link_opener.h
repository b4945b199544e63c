// Opening a link with the desktop's default handler: runs "xdg-open" (found
// on PATH) with the URL as its one argument, directly, never through a
// shell, so nothing in the URL is interpreted. The child inherits no file
// descriptor above standard error (a listening login socket must not stay
// open in a browser).
//
// The opener says whether it could open the link by its exit code: one that
// ends with another code than 0 within `wait` failed. A desktop's opener
// hands the link over and ends at once; one that is still running after
// `wait` has started a browser itself and counts as opened, and is reaped
// on a detached thread.
//
// Threads: any; the caller waits at most `wait`.
#pragma once

#include <chrono>
#include <string>

#include "base/result.h"

namespace talven {

inline constexpr const char* DESKTOP_OPENER = "xdg-open";
inline constexpr std::chrono::milliseconds DESKTOP_OPENER_WAIT{1500};

Result<void> open_with_desktop(const std::string& url, std::chrono::milliseconds wait = DESKTOP_OPENER_WAIT);

}  // namespace talven
