#include "platform/port_list.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "base/ascii.h"
#include "platform/port.h"

namespace talven {

namespace fs = std::filesystem;

namespace {

// A sysfs attribute, white space trimmed; absent when missing or empty.
std::optional<std::string> read_attribute(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text(4096, '\0');
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    text.resize(static_cast<size_t>(in.gcount()));
    auto is_space = [](unsigned char c) { return std::isspace(c) != 0; };
    auto b = std::find_if_not(text.begin(), text.end(), is_space);
    auto e = std::find_if_not(text.rbegin(), text.rend(), is_space).base();
    if (b >= e) return std::nullopt;
    return std::string(b, e);
}

bool is_hex4(const std::optional<std::string>& s) {
    return s && s->size() == 4 && std::all_of(s->begin(), s->end(), is_hex_digit);
}

// Maker and serial number of the USB device the tty hangs under: the
// nearest ancestor with a vendor and a product ID.
std::vector<std::string> usb_details(const fs::path& device_link, const fs::path& root) {
    std::error_code ec;
    fs::path p = fs::canonical(device_link, ec);
    if (ec) return {};
    fs::path top = fs::canonical(root, ec);
    if (ec) return {};
    for (; p != top && p.has_relative_path() && p != p.parent_path(); p = p.parent_path()) {
        if (!is_hex4(read_attribute(p / "idVendor")) || !is_hex4(read_attribute(p / "idProduct"))) continue;
        std::vector<std::string> details;
        if (auto maker = read_attribute(p / "manufacturer")) details.push_back(*maker);
        if (auto serial = read_attribute(p / "serial")) details.push_back(*serial);
        return details;
    }
    return {};
}

}  // namespace

void sort_port_entries(std::vector<PortEntry>& entries) {
    std::stable_sort(entries.begin(), entries.end(), [](const PortEntry& a, const PortEntry& b) {
        if (a.details.empty() != b.details.empty()) return !a.details.empty();
        return a.path < b.path;  // std::string compares bytes as unsigned char
    });
    auto last = std::unique(entries.begin(), entries.end(),
                            [](const PortEntry& a, const PortEntry& b) { return a.path == b.path; });
    entries.erase(last, entries.end());
}

Result<std::vector<PortEntry>> list_ports_job(const fs::path& sysfs_root) {
    const fs::path class_dir = sysfs_root / "class" / "tty";
    std::error_code ec;
    fs::directory_iterator it(class_dir, ec);
    if (ec) return fail(fmt::format("Unable to list the serial ports: {}", os_error_text(ec.value())));

    std::vector<PortEntry> entries;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        const fs::path device = it->path() / "device";
        // Virtual terminals, pseudo-terminals and the console have no device.
        std::error_code missing;
        if (!fs::exists(device, missing)) continue;
        // The legacy ttyS slots exist whether or not a UART is there.
        if (name.rfind("ttyS", 0) == 0 && read_attribute(it->path() / "type") == std::optional<std::string>("0"))
            continue;
        entries.push_back(PortEntry{"/dev/" + name, usb_details(device, sysfs_root)});
    }
    sort_port_entries(entries);
    return entries;
}

}  // namespace talven
