// The machine's serial ports for the page's port choice, read from sysfs.
//
// Threads: any thread; no lock, no shared state. Opens no port.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/result.h"

namespace talven {

struct PortEntry {
    std::string path;                  // what open_serial_port takes: "/dev/ttyUSB0"
    std::vector<std::string> details;  // USB maker, then USB serial number, each when known
    bool operator==(const PortEntry&) const = default;
};

// Every tty under {sysfs_root}/class/tty with a device behind it, except
// legacy ttyS* slots whose UART type is 0 (no hardware). Ordered by
// sort_port_entries. Fails only when the tty class cannot be read.
Result<std::vector<PortEntry>> list_ports_job(const std::filesystem::path& sysfs_root = "/sys");

// Entries with details first, then by path byte by byte (stable); an entry
// whose path equals the one right before it is dropped.
void sort_port_entries(std::vector<PortEntry>& entries);

}  // namespace talven
