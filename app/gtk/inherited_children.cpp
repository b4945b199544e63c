#include "gtk/inherited_children.h"

#include <glib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>

namespace talven::gtk {

std::vector<pid_t> child_pids_of(pid_t parent, const std::filesystem::path& proc) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(proc, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "stat");
        std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // "{pid} ({comm}) {state} {ppid} ...": the name may hold blanks and
        // parentheses, so the fields start after its last ')'.
        size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        long ppid = 0;
        if (!(fields >> state >> ppid) || ppid != parent) continue;
        out.push_back(static_cast<pid_t>(std::strtol(name.c_str(), nullptr, 10)));
    }
    return out;
}

void reap_inherited_children() {
    // GLib waits for the pid (a child's pid stays its own until it is
    // reaped, so no other process can be mistaken for it).
    for (pid_t pid : child_pids_of(::getpid()))
        g_child_watch_add(pid, [](GPid ended, gint, gpointer) { g_spawn_close_pid(ended); }, nullptr);
}

}  // namespace talven::gtk
