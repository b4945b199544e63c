#include "platform/port_list.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <map>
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

struct UsbInfo {
    std::optional<std::string> maker;
    std::optional<std::string> serial;
};

// Maker and serial number of the USB device the tty hangs under: the
// nearest ancestor with a vendor and a product ID. None off USB.
std::optional<UsbInfo> usb_info(const fs::path& device_link, const fs::path& root) {
    std::error_code ec;
    fs::path p = fs::canonical(device_link, ec);
    if (ec) return std::nullopt;
    fs::path top = fs::canonical(root, ec);
    if (ec) return std::nullopt;
    for (; p != top && p.has_relative_path() && p != p.parent_path(); p = p.parent_path()) {
        if (!is_hex4(read_attribute(p / "idVendor")) || !is_hex4(read_attribute(p / "idProduct"))) continue;
        return UsbInfo{read_attribute(p / "manufacturer"), read_attribute(p / "serial")};
    }
    return std::nullopt;
}

// The node a by-id link leads to, as its path under the /dev root
// ("ttyUSB0"), read from the link alone; none when the link dangles, leads
// out of the root, to a directory, or back into serial/ (a link to a link,
// which would list one device twice).
std::optional<std::string> by_id_node(const fs::path& link, const fs::path& dev_root) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(link, ec))) return std::nullopt;
    fs::path target = fs::read_symlink(link, ec);
    if (ec) return std::nullopt;
    if (target.is_relative()) target = link.parent_path() / target;
    const fs::path rel = target.lexically_normal().lexically_relative(dev_root.lexically_normal());
    if (rel.empty() || rel == "." || *rel.begin() == ".." || *rel.begin() == "serial") return std::nullopt;
    const fs::file_status st = fs::status(target, ec);
    if (ec || !fs::exists(st) || fs::is_directory(st)) return std::nullopt;
    return rel.string();
}

// The by-id links by the node they lead to; of several links to one node
// the first in byte order, so the choice does not depend on folder order.
std::map<std::string, fs::path> by_id_links(const fs::path& dev_root) {
    const fs::path dir = dev_root / "serial" / "by-id";
    std::vector<fs::path> links;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return {};  // no USB serial device, or no udev
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        links.push_back(it->path());
    }
    std::sort(links.begin(), links.end());
    std::map<std::string, fs::path> by_node;
    for (const fs::path& link : links) {
        if (auto node = by_id_node(link, dev_root)) by_node.emplace(std::move(*node), link);
    }
    return by_node;
}

// Two names of one file: the same file once every link is followed.
bool same_file(const fs::path& a, const fs::path& b) {
    std::error_code ec;
    const bool same = fs::equivalent(a, b, ec);
    return !ec && same;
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

Result<std::vector<PortEntry>> list_ports_job(const fs::path& sysfs_root, const fs::path& dev_root) {
    const fs::path class_dir = sysfs_root / "class" / "tty";
    std::error_code ec;
    fs::directory_iterator it(class_dir, ec);
    if (ec) return fail(fmt::format("Unable to list the serial ports: {}", os_error_text(ec.value())));

    std::map<std::string, fs::path> stable = by_id_links(dev_root);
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
        PortEntry entry{(dev_root / name).string(), {}};
        const std::optional<UsbInfo> usb = usb_info(device, sysfs_root);
        if (usb && usb->maker) entry.details.push_back(*usb->maker);
        if (usb && usb->serial) entry.details.push_back(*usb->serial);
        auto link = stable.find(name);
        if (link != stable.end()) {
            // Without a serial number udev's link names whichever adapter
            // of that model came last: it does not stay with the adapter.
            if (usb && usb->serial) {
                entry.path = link->second.string();
                entry.details.push_back(name);
            }
            stable.erase(link);
        }
        entries.push_back(std::move(entry));
    }
    for (auto& [node, link] : stable) entries.push_back(PortEntry{link.string(), {node}});
    sort_port_entries(entries);
    return entries;
}

std::optional<size_t> entry_in_use(const std::vector<PortEntry>& entries, const std::string& saved,
                                   const fs::path& dev_root) {
    if (saved.empty()) return std::nullopt;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (entries[i].path == saved) return i;
    }
    const fs::path saved_path = saved[0] == '/' ? fs::path(saved) : dev_root / saved;
    for (size_t i = 0; i < entries.size(); ++i) {
        if (same_file(entries[i].path, saved_path)) return i;
    }
    return std::nullopt;
}

}  // namespace talven
