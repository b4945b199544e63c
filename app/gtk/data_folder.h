// Where the program keeps its files: $XDG_DATA_HOME/{identifier}, or
// ~/.local/share/{identifier} when XDG_DATA_HOME is unset, empty or not an
// absolute path; "simulated" below it with the simulated modem.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/private_folder.h"

namespace talven::gtk {

// Exactly "1" switches the simulator on; unset or any other value is the
// real modem.
bool simulate_requested(const char* value);

// `xdg_data_home` and `home` are the variables' values (null when unset);
// without HOME the password database's home folder is used. Fails only
// when no home folder can be found.
Result<std::filesystem::path> app_data_folder(const char* xdg_data_home, const char* home,
                                              const std::string& identifier);

struct DataFolder {
    std::filesystem::path path;                   // where the files go
    std::vector<std::filesystem::path> tightened;  // folders that other users could read
    std::optional<FolderIdentity> identity;        // the folder this copy claimed at `path`
};

// Makes the program's own folder `app_folder` and, when simulating, its
// "simulated" subfolder, each the user's alone (0700), at every start:
// an earlier version, or the user, may have left them open to others.
Result<DataFolder> make_data_folder(const std::filesystem::path& app_folder, bool simulate);

}  // namespace talven::gtk
