// The program's fixed identity and window declaration. Nothing here is read
// from disk or changed at run time.
#pragma once

namespace talven::gtk {

inline constexpr const char* PRODUCT_NAME = "Talven App";
inline constexpr const char* PROGRAM_NAME = "talven-app";
inline constexpr const char* APP_DESCRIPTION =
    "Talven App: collects times from Talven timers over the radio modem and syncs them to Moxen";
inline constexpr const char* APP_AUTHORS = "Talven <support@example.net>";
// Names the data folder and the single running copy's lock and socket.
inline constexpr const char* APP_IDENTIFIER = "net.talven.app";

// The window "main": created at this size, never smaller than the minimum,
// no largest size; the system places it.
inline constexpr int WINDOW_WIDTH = 460;
inline constexpr int WINDOW_HEIGHT = 640;
inline constexpr int WINDOW_MIN_WIDTH = 340;
inline constexpr int WINDOW_MIN_HEIGHT = 380;
// #17191c, the page's dark background, shown before the page draws.
inline constexpr double WINDOW_BG_RED = 23 / 255.0;
inline constexpr double WINDOW_BG_GREEN = 25 / 255.0;
inline constexpr double WINDOW_BG_BLUE = 28 / 255.0;

// The command-line flag that lets a WebDriver client drive the window. Tests
// only: without it the program never accepts an automation session.
inline constexpr const char* TEST_AUTOMATION_FLAG = "--test-automation";

}  // namespace talven::gtk
