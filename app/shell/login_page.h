// How the login's authorization address reaches the browser: as a small page
// that forwards to it, in a file only this user can read, whose file:// path
// is what the desktop's opener is given. Every local user can read a
// process's arguments (/proc/PID/cmdline), and the address holds the login's
// state and PKCE challenge, with which another user could sign the program
// in to an account of theirs or cancel the login.
//
// The folder for the pages: "{XDG_RUNTIME_DIR}/{identifier}" when the runtime
// folder is a private one of this user's, else "{fallback}" (a folder under
// the data folder), each made 0700 and checked to be this user's alone
// before a page goes in.
//
// Threads: any; no shared state.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/result.h"

namespace talven {

// The page's text: a forward by script and by refresh, and a link, each
// with the address escaped for where it stands.
std::string forwarding_page(const std::string& url);

// One page on disk; removed when the last holder lets it go.
class ForwardingPage {
public:
    // Writes the page for `url` as a new file "login-{random}.html" in
    // `folder`, made first when missing.
    static Result<std::shared_ptr<ForwardingPage>> write(const std::filesystem::path& folder, const std::string& url);
    ~ForwardingPage();
    ForwardingPage(const ForwardingPage&) = delete;
    ForwardingPage& operator=(const ForwardingPage&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // "file://" and the path, percent-encoded where a URI needs it.
    std::string uri() const;

private:
    explicit ForwardingPage(std::filesystem::path path) : path_(std::move(path)) {}
    std::filesystem::path path_;
};

std::filesystem::path login_page_folder(const char* xdg_runtime_dir, const std::string& identifier,
                                        const std::filesystem::path& fallback);

}  // namespace talven
