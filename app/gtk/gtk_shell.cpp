#include "gtk/gtk_shell.h"

#include "base/utf8.h"
#include "gtk/desktop_session.h"
#include "gtk/main_window.h"
#include "shell/link_opener.h"

namespace talven::gtk {

Result<void> GtkShell::emit(const std::string& name, std::string payload_json) {
    Bridge* bridge = bridge_.load();
    if (!bridge) return fail("the window is not open");
    bridge->emit(name, std::move(payload_json));
    return {};
}

Result<void> GtkShell::set_theme(WindowTheme theme) {
    if (!main_window()) return fail("the window is not open");
    apply_window_theme(theme);
    return {};
}

Result<void> GtkShell::set_keep_above(bool on) {
    GtkWindow* window = main_window();
    if (!window) return fail("the window is not open");
    // Where it cannot work it is not asked for: the setting stays saved
    // for a desktop that honours it.
    if (!desktop_keeps_above()) return fail(std::string(NO_KEEP_ABOVE_TEXT));
    gtk_window_set_keep_above(window, on ? TRUE : FALSE);
    return {};
}

Result<void> GtkShell::close_main_window() {
    if (!main_window()) return fail("the window is not open");
    // After the command's answer: the view that asked is still handling the
    // call now. Destroying the window skips the close request's check; the
    // exit saves and stops in order.
    g_idle_add(
        [](gpointer self) -> gboolean {
            if (GtkWindow* window = static_cast<GtkShell*>(self)->main_window()) gtk_widget_destroy(GTK_WIDGET(window));
            return G_SOURCE_REMOVE;
        },
        this);
    return {};
}

bool GtkShell::keeps_above() { return desktop_keeps_above(); }

Result<void> GtkShell::write_clipboard(const std::string& text) {
    GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
    if (!clipboard) return fail("the clipboard is not available");
    // GTK 3's clipboard ends the text at a NUL whatever length it is given:
    // control bytes go as visible pictures, so every line arrives.
    const std::string shown = with_control_pictures(text);
    gtk_clipboard_set_text(clipboard, shown.data(), static_cast<gint>(shown.size()));
    return {};
}

Result<void> GtkShell::open_link(const std::string& url) { return open_with_desktop(url); }

}  // namespace talven::gtk
