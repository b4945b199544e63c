// The machine's serial ports for the page's port choice, read from sysfs and
// udev's /dev/serial/by-id links.
//
// Threads: any thread; no lock, no shared state. Opens no port.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace talven {

struct PortEntry {
    std::string path;                  // what open_serial_port takes: "/dev/ttyUSB0"
    // USB maker, then USB serial number, each when known; for an entry
    // listed by its by-id link, then the kernel name ("ttyUSB0")
    std::vector<std::string> details;
    bool operator==(const PortEntry&) const = default;
};

// Every tty under {sysfs_root}/class/tty with a device behind it, except
// legacy ttyS* slots whose UART type is 0 (no hardware), as {dev_root}/{name}.
// A USB adapter with a serial number that has a link in
// {dev_root}/serial/by-id is listed by that link instead, since its kernel
// name follows plug order and the link stays with the adapter; its kernel
// name ("ttyUSB0") is then the last of its details. A by-id link to a node
// that sysfs does not show is listed by the link with the node's name as its
// only detail. Links that dangle, lead out of {dev_root} or to a directory
// are left out; a device with several links is listed once, by the first in
// byte order. Ordered by sort_port_entries. Fails only when the tty class
// cannot be read.
Result<std::vector<PortEntry>> list_ports_job(const std::filesystem::path& sysfs_root = "/sys",
                                              const std::filesystem::path& dev_root = "/dev");

// Entries with details first, then by path byte by byte (stable); an entry
// whose path equals the one right before it is dropped.
void sort_port_entries(std::vector<PortEntry>& entries);

// The entry that opens the same device as the saved port name: the one with
// that path, else one whose path leads to the same file (a kernel name saved
// by an earlier version and the adapter's by-id link). A name without a
// leading "/" is taken under {dev_root}, as the opener does under /dev.
std::optional<size_t> entry_in_use(const std::vector<PortEntry>& entries, const std::string& saved,
                                   const std::filesystem::path& dev_root = "/dev");

}  // namespace talven
