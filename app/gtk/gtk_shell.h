// The desktop side of the Shell seam: events through the bridge, the window
// calls on the window "main", the GTK clipboard and the desktop's link
// opener.
//
// Threads: emit and open_link from any thread; the rest on the main thread
// (where immediate commands run).
#pragma once

#include <gtk/gtk.h>

#include "gtk/bridge.h"
#include "shell/shell.h"

namespace talven::gtk {

class GtkShell final : public Shell {
public:
    // Both may be null (no window); set once, before any command runs.
    void attach(GtkWindow* window, Bridge* bridge) {
        window_ = window;
        bridge_ = bridge;
    }
    GtkWindow* main_window() const { return window_; }

    Result<void> emit(const std::string& name, std::string payload_json) override;
    bool has_main_window() override { return window_ != nullptr; }
    Result<void> set_theme(WindowTheme theme) override;
    Result<void> set_keep_above(bool on) override;
    Result<void> write_clipboard(const std::string& text) override;
    Result<void> open_link(const std::string& url) override;

private:
    GtkWindow* window_ = nullptr;
    Bridge* bridge_ = nullptr;
};

}  // namespace talven::gtk
