// The login once handed the browser a page file that forwarded to the
// authorization address, in "{XDG_RUNTIME_DIR}/{identifier}" (when that was a
// private folder of this user's) or in the data folder's "login" folder. A
// program that ended before removing it left the page behind; these go at
// start, with their folders when nothing else is in them.
//
// Threads: any; no shared state.
#pragma once

#include <filesystem>
#include <string>

namespace talven {

void remove_stale_login_pages(const char* xdg_runtime_dir, const std::string& identifier,
                              const std::filesystem::path& data_dir);

}  // namespace talven
