#include "shell/stale_login_pages.h"

#include <unistd.h>

#include <system_error>
#include <vector>

#include "platform/private_folder.h"

namespace talven {

namespace {

// Only a folder of this user's alone is emptied: in any other, a name could
// have been put there by someone else.
void remove_pages_in(const std::filesystem::path& folder) {
    if (!check_private_folder(folder)) return;
    std::vector<std::filesystem::path> pages;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.rfind("login-", 0) == 0 && name.size() > 11 && name.compare(name.size() - 5, 5, ".html") == 0) {
            pages.push_back(it->path());
        }
    }
    for (const auto& page : pages) (void)::unlink(page.c_str());
    (void)::rmdir(folder.c_str());  // fails, as it should, when anything else is left
}

}  // namespace

void remove_stale_login_pages(const char* xdg_runtime_dir, const std::string& identifier,
                              const std::filesystem::path& data_dir) {
    if (auto runtime = trusted_runtime_folder(xdg_runtime_dir)) remove_pages_in(*runtime / identifier);
    remove_pages_in(data_dir / "login");
}

}  // namespace talven
