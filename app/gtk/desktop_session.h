// What the desktop session the window runs on lets the program do, and what
// happens when that session's display goes away.
//
// On X11 the window manager keeps a window above others and raises it on
// request. A Wayland compositor decides both itself: xdg-shell has no
// request to keep a window above, and a window comes forward only through
// the activation protocol (xdg_activation_v1) with a token the launcher
// handed the new process; a compositor without that protocol raises nothing.
//
// Threads: called on the main thread, after gtk_init.
#pragma once

#include <functional>
#include <string>

#include "gtk/single_instance.h"

namespace talven::gtk {

// Whether the window is on an X11 display (also an X11 compatibility layer
// of a Wayland session).
bool x11_session();

// Whether a request to keep the window above others is honoured here.
bool desktop_keeps_above();

// How a second start's request to show the window fares here.
RaiseSupport desktop_raise_support();

// Calls `on_lost` (once, with what ended) when the connection to the
// display is lost: the X server or the Wayland compositor ended. It runs on
// the thread that found the loss, the main thread as a rule (Xlib's handler
// is the process's, whichever thread used the connection). The toolkit
// would end the process at once; after `on_lost` the process ends with 1.
void watch_display_loss(std::function<void(const std::string& reason)> on_lost);

}  // namespace talven::gtk
