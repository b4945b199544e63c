/*
 * Writes a small HTML page that forwards to an address, and keeps its file on disk as long as
 * someone holds the ForwardingPage. ForwardingPage::write makes and checks the folder, creates the
 * file and fills it with forwarding_page's text; uri() then gives the address of that file. The
 * object must be held until the browser has read the page, because its destructor unlinks the
 * file.
 */
#include "shell/login_page.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "platform/port.h"
#include "platform/private_folder.h"
#include "platform/safe_write.h"

namespace talven {

namespace {

std::string html_escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            case '\'': out += "&#39;"; break;
            default: out += c;
        }
    }
    return out;
}

// A JSON string literal (ASCII only) that cannot end the script element or
// start markup inside it.
std::string script_string(const std::string& text) {
    // The third argument turns on ASCII-only output, so line separators such as U+2028 are escaped
    // too; the replace handler keeps dump from throwing on bad UTF-8.
    const std::string json = nlohmann::json(text).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    std::string out;
    for (char c : json) {
        switch (c) {
            case '<': out += "\\u003c"; break;
            case '>': out += "\\u003e"; break;
            case '&': out += "\\u0026"; break;
            default: out += c;
        }
    }
    return out;
}

}  // namespace

std::string forwarding_page(const std::string& url) {
    const std::string attr = html_escaped(url);
    return fmt::format(
        "<!DOCTYPE html>\n"
        "<html><head><meta charset=\"utf-8\">\n"
        "<meta name=\"referrer\" content=\"no-referrer\">\n"
        "<meta http-equiv=\"refresh\" content=\"0; url={0}\">\n"
        "<title>Talven App login</title>\n"
        "<script>location.replace({1});</script>\n"
        "</head><body><p><a href=\"{0}\">Continue to the Moxen login</a></p></body></html>\n",
        attr, script_string(url));
}

Result<std::shared_ptr<ForwardingPage>> ForwardingPage::write(const std::filesystem::path& folder,
                                                              const std::string& url) {
    if (auto made = make_private_folder(folder); !made) {
        return fail(fmt::format("couldn't make {}: {}", folder.string(), made.error()));
    }
    if (auto mine = check_private_folder(folder); !mine) return fail(mine.error());
    std::string pattern = (folder / "login-XXXXXX.html").string();
    // The 5 is the length of ".html", the part after the X's. The call overwrites the X's in
    // place, so `pattern` then holds the real file name.
    const int fd = ::mkostemps(pattern.data(), 5, O_CLOEXEC);
    if (fd < 0) return fail(fmt::format("couldn't write the login page in {}: {}", folder.string(), os_error_text(errno)));
    // Takes over the file before anything is written, so each failure return below also removes
    // the file.
    std::shared_ptr<ForwardingPage> page(new ForwardingPage(pattern));
    auto written = write_all_fd(fd, forwarding_page(url));
    // Closed before either result is looked at, so a failed write doesn't leak the descriptor. A
    // delayed write error can first show up here.
    const int closed = ::close(fd);
    if (!written) return fail(fmt::format("couldn't write the login page: {}", written.error()));
    if (closed != 0) return fail(fmt::format("couldn't write the login page: {}", os_error_text(errno)));
    return page;
}

ForwardingPage::~ForwardingPage() { ::unlink(path_.c_str()); }

std::string ForwardingPage::uri() const {
    static const char* HEX = "0123456789ABCDEF";
    std::string out = "file://";
    // The bytes must be unsigned: a negative char would index outside HEX. A space (0x20) gives
    // HEX[2] and HEX[0], so "%20".
    for (unsigned char c : path_.string()) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '/' ||
                           c == '-' || c == '_' || c == '.' || c == '~';
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

std::filesystem::path login_page_folder(const char* xdg_runtime_dir, const std::string& identifier,
                                        const std::filesystem::path& fallback) {
    if (auto runtime = trusted_runtime_folder(xdg_runtime_dir)) return *runtime / identifier;
    return fallback;
}

}  // namespace talven
