// The window "main": one GTK window holding the web view that shows the
// program's page. Its size, minimum size, title and background are fixed
// (app_identity.h); it is not maximizable, not centred, and nothing of its
// size or position is remembered.
//
// The view shows only the program's page: navigation to any other address
// (a link, a script, a dropped file) and new windows are refused. The
// developer tools exist only in a debug build.
//
// Threads: the main thread only.
#pragma once

#include <string>
#include <string_view>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "gtk/asset_scheme.h"
#include "shell/shell.h"

namespace talven::gtk {

struct MainWindowOptions {
    AssetLookup assets;
    std::string policy;
    // Tests only: accept a WebDriver session for this view and keep the
    // page's policy violations for it to read.
    bool automation = false;
};

struct MainWindow {
    GtkWindow* window = nullptr;
    WebKitWebView* view = nullptr;
    WebKitWebContext* context = nullptr;
};

// Builds the window and its view; the window is shown at once, in its
// ground colour, and the view draws from when its page has loaded.
MainWindow create_main_window(const MainWindowOptions& options);
// Loads the program's page (after the bridge is installed).
void load_start_page(const MainWindow& window);

// The window-event handler: a resize that leaves the window maximized
// restores it.
void on_window_event(GtkWindow* window);

// The second-launch step: unminimize, show, focus; with the later copy's
// activation token (may be empty) where the desktop needs one for that.
void bring_forward(GtkWindow* window, const std::string& token);

// The smallest size of the window's content (the page's view), whatever
// frame and shadow the desktop or the toolkit adds around it.
void set_content_minimum(GtkWidget* view, int width, int height);

// The window's theme (light, dark, or the desktop's own choice, followed
// while the program runs).
void apply_window_theme(WindowTheme theme);

// Sets the default icon of the program's windows from PNG bytes; a picture
// that cannot be read leaves none, silently.
void set_default_window_icon(std::string_view png);

}  // namespace talven::gtk
