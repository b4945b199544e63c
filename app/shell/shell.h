// What the headless shell needs of the desktop: the narrow seam between the
// command dispatcher (with its bodies and events) and the window. The GTK side
// implements it; tests use an in-memory fake (tests/support/fake_shell.h).
//
// Threads: emit may be called from any thread and must never wait for the
// main loop (it queues the event there and returns). The window calls
// (has_main_window, set_theme, set_keep_above) and write_clipboard are made
// on the main thread, where immediate commands run. open_link may be called
// from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace talven {

// The window's theme: "light" is light, "system" follows the desktop, any
// other text is dark.
inline constexpr std::string_view NO_KEEP_ABOVE_TEXT = "this desktop does not let a program keep its window on top";

enum class WindowTheme { Light, Dark, System };

WindowTheme window_theme_for(const std::string& theme);

class Shell {
public:
    virtual ~Shell() = default;

    // Sends the event `name` with `payload_json` (the text of one JSON value)
    // to every web view. Queues and returns; a failure is the caller's to
    // ignore.
    virtual Result<void> emit(const std::string& name, std::string payload_json) = 0;

    // Whether the web-view window "main" exists.
    virtual bool has_main_window() = 0;
    // On the main window; the error text is the window's.
    virtual Result<void> set_theme(WindowTheme theme) = 0;
    virtual Result<void> set_keep_above(bool on) = 0;
    // Closes the window "main" as its close button would, without asking
    // again whether everything is saved: the operator chose to close anyway.
    // A shell without a window has none to close.
    virtual Result<void> close_main_window() { return fail("the window is not open"); }
    // Whether the desktop honours set_keep_above (xdg-shell has no such
    // request); where it does not, set_keep_above fails with
    // NO_KEEP_ABOVE_TEXT.
    virtual bool keeps_above() { return true; }

    // Puts plain text on the desktop clipboard.
    virtual Result<void> write_clipboard(const std::string& text) = 0;
    // Opens the link with the desktop's default handler (see link_opener.h).
    virtual Result<void> open_link(const std::string& url) = 0;
};

}  // namespace talven
