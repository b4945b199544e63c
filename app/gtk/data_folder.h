// Where the program keeps its files: $XDG_DATA_HOME/{identifier}, or
// ~/.local/share/{identifier} when XDG_DATA_HOME is unset, empty or not an
// absolute path; "simulated" below it with the simulated modem.
#pragma once

#include <filesystem>
#include <string>

#include "base/result.h"

namespace talven::gtk {

// Exactly "1" switches the simulator on; unset or any other value is the
// real modem.
bool simulate_requested(const char* value);

// `xdg_data_home` and `home` are the variables' values (null when unset);
// without HOME the password database's home folder is used. Fails only
// when no home folder can be found.
Result<std::filesystem::path> app_data_folder(const char* xdg_data_home, const char* home,
                                              const std::string& identifier);

}  // namespace talven::gtk
