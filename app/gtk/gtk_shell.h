// The desktop side of the Shell seam: events through the bridge, the window
// calls on the window "main", the GTK clipboard and the desktop's link
// opener.
//
// Threads: emit and open_link from any thread; the rest on the main thread
// (where immediate commands run). The two pointers are atomic because the
// window's end clears them on the main thread while core threads still emit;
// a bridge read just before that is still valid (it lives as long as the
// process) and drops what it can no longer deliver.
#pragma once

#include <atomic>

#include <gtk/gtk.h>

#include "gtk/bridge.h"
#include "shell/shell.h"

namespace talven::gtk {

class GtkShell final : public Shell {
public:
    // Both may be null (no window); set before any command runs, and back
    // to null when the window is destroyed.
    void attach(GtkWindow* window, Bridge* bridge) {
        window_.store(window);
        bridge_.store(bridge);
    }
    GtkWindow* main_window() const { return window_.load(); }

    Result<void> emit(const std::string& name, std::string payload_json) override;
    bool has_main_window() override { return window_.load() != nullptr; }
    Result<void> set_theme(WindowTheme theme) override;
    Result<void> set_keep_above(bool on) override;
    Result<void> close_main_window() override;
    bool keeps_above() override;
    Result<void> write_clipboard(const std::string& text) override;
    Result<void> open_link(const std::string& url) override;

private:
    std::atomic<GtkWindow*> window_{nullptr};
    std::atomic<Bridge*> bridge_{nullptr};
};

}  // namespace talven::gtk
