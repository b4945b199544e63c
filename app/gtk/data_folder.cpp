/*
 * Works out where the program's files go and creates the folders. app_data_folder only computes a
 * path and touches no folder; make_data_folder takes such a path, creates what is needed and
 * reports which folders it had to tighten. Either one hands a failure back as a Result.
 */
#include "gtk/data_folder.h"

#include <string_view>

#include <pwd.h>
#include <unistd.h>

#include "platform/private_folder.h"

namespace talven::gtk {

bool simulate_requested(const char* value) { return value != nullptr && std::string_view(value) == "1"; }

Result<std::filesystem::path> app_data_folder(const char* xdg_data_home, const char* home,
                                              const std::string& identifier) {
    if (xdg_data_home && xdg_data_home[0] == '/') return std::filesystem::path(xdg_data_home) / identifier;
    std::string home_dir;
    if (home && home[0] == '/') {
        home_dir = home;
    } else if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && pw->pw_dir[0] == '/') {
        home_dir = pw->pw_dir;
    } else {
        return fail("couldn't find the home folder for the data folder (HOME is not set)");
    }
    return std::filesystem::path(home_dir) / ".local" / "share" / identifier;
}

Result<DataFolder> make_data_folder(const std::filesystem::path& app_folder, bool simulate) {
    DataFolder out;
    std::vector<std::filesystem::path> folders{app_folder};
    if (simulate) folders.push_back(app_folder / "simulated");
    // Parent before child: when simulating, the list is app_folder, then app_folder/simulated, and
    // the last entry becomes the path. The first failure ends the loop, leaving folders already
    // made in place.
    for (const auto& folder : folders) {
        auto made = make_private_folder(folder);
        if (!made) return fail(made.take_error());
        if (made.value()) out.tightened.push_back(folder);
    }
    out.path = folders.back();
    return out;
}

}  // namespace talven::gtk
