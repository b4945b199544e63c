// The desktop's light or dark preference, followed while the program runs:
// the settings portal's "color-scheme" (org.freedesktop.appearance) when the
// session bus has a portal, else GTK's own prefer-dark setting as it was at
// start (from settings.ini; the window's theme overwrites that setting, so it
// is read once, before the first theme is applied).
//
// Threads: the main thread only; the bus is reached asynchronously, so
// nothing here waits for it.
#pragma once

#include <functional>

namespace talven::gtk {

// Starts following the desktop; `on_change` runs on the main thread each
// time the preference changes. Call once, before the first apply.
void watch_desktop_scheme(std::function<void()> on_change);

// Whether the desktop prefers dark now.
bool desktop_prefers_dark();

}  // namespace talven::gtk
