/*
 * Maps a theme text to a WindowTheme by exact, case-sensitive comparison.
 */
#include "shell/shell.h"

namespace talven {

WindowTheme window_theme_for(const std::string& theme) {
    if (theme == "light") return WindowTheme::Light;
    if (theme == "system") return WindowTheme::System;
    return WindowTheme::Dark;
}

}  // namespace talven
