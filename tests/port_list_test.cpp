// The port listing against a fake sysfs tree laid out as the kernel does.
#include "platform/port_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace talven {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::write_file;

// {root}/devices/{device_dir}/tty/{name} with its "device" link, and
// {root}/class/tty/{name} pointing at it, as sysfs has them.
void add_tty(const fs::path& root, const std::string& name, const std::string& device_dir,
             const std::string& type = "") {
    fs::path dev = root / "devices" / device_dir;
    fs::path node = dev / "tty" / name;
    fs::create_directories(node);
    fs::create_symlink(fs::relative(dev, node), node / "device");
    if (!type.empty()) write_file(node / "type", type + "\n");
    fs::create_directories(root / "class" / "tty");
    fs::create_symlink(fs::relative(node, root / "class" / "tty"), root / "class" / "tty" / name);
}

// A tty without a device behind it (virtual console, pseudo-terminal master).
void add_virtual_tty(const fs::path& root, const std::string& name) {
    fs::path node = root / "devices" / "virtual" / "tty" / name;
    fs::create_directories(node);
    fs::create_directories(root / "class" / "tty");
    fs::create_symlink(fs::relative(node, root / "class" / "tty"), root / "class" / "tty" / name);
}

void usb_device(const fs::path& root, const std::string& dir, const std::string& vendor,
                const std::string& maker, const std::string& serial) {
    fs::path d = root / "devices" / dir;
    fs::create_directories(d);
    write_file(d / "idVendor", vendor + "\n");
    write_file(d / "idProduct", "6001\n");
    if (!maker.empty()) write_file(d / "manufacturer", maker + "\n");
    if (!serial.empty()) write_file(d / "serial", serial + "\n");
}

TEST(PortList, FakeSysfsTree) {
    TempDir dir;
    fs::path root = dir / "sys";
    const std::string hub = "pci0000:00/0000:00:14.0/usb1";
    // USB adapter with maker and serial; the tty hangs under its interface.
    usb_device(root, hub + "/1-2", "0403", "Maker", "ABC123");
    add_tty(root, "ttyUSB0", hub + "/1-2/1-2:1.0/ttyUSB0");
    // USB modem without a serial number.
    usb_device(root, hub + "/1-3", "2341", "Other Maker", "");
    add_tty(root, "ttyACM0", hub + "/1-3/1-3:1.0");
    // A vendor ID that is no hex number: not taken as USB.
    usb_device(root, hub + "/1-4", "12G4", "Bogus", "XYZ");
    add_tty(root, "ttyUSB1", hub + "/1-4/1-4:1.0/ttyUSB1");
    // Not on USB at all.
    add_tty(root, "ttyAMA0", "platform/fe201000.serial");
    // Built-in UARTs with hardware, in byte order (ttyS10 before ttyS2).
    add_tty(root, "ttyS0", "pnp0/00:05", "4");
    add_tty(root, "ttyS10", "pnp0/00:06", "4");
    add_tty(root, "ttyS2", "pnp0/00:07", "4");
    // Legacy slot without hardware, and virtual terminals: left out.
    add_tty(root, "ttyS1", "platform/serial8250", "0");
    add_virtual_tty(root, "tty0");
    add_virtual_tty(root, "ptmx");

    auto ports = list_ports_job(root);
    ASSERT_TRUE(ports.ok()) << ports.error();
    std::vector<PortEntry> want{
        {"/dev/ttyACM0", {"Other Maker"}}, {"/dev/ttyUSB0", {"Maker", "ABC123"}}, {"/dev/ttyAMA0", {}},
        {"/dev/ttyS0", {}},  {"/dev/ttyS10", {}}, {"/dev/ttyS2", {}}, {"/dev/ttyUSB1", {}},
    };
    EXPECT_EQ(ports.value(), want);
}

TEST(PortList, NoPortsIsAnEmptyListAndNoTtyClassIsAnError) {
    TempDir dir;
    fs::create_directories(dir / "sys" / "class" / "tty");
    add_virtual_tty(dir / "sys", "tty0");
    auto none = list_ports_job(dir / "sys");
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none.value().empty());

    auto missing = list_ports_job(dir / "nothing");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), "Unable to list the serial ports: No such file or directory (os error 2)");
}

TEST(PortList, OrderAndNeighbourDuplicates) {
    std::vector<PortEntry> entries{
        {"/dev/ttyS4", {}},       {"/dev/ttyS3", {}},         {"/dev/ttyS10", {}},
        {"/dev/ttyUSB0", {"B"}},  {"/dev/ttyS3", {}},         {"/dev/ttyACM0", {"A", "1"}},
        {"/dev/ttyS3", {"M"}},    {"/dev/ttyACM0", {"A", "2"}},
    };
    sort_port_entries(entries);
    // Equal paths in the two groups are no neighbours: both stay; within a
    // run the first (stable) one stays.
    std::vector<PortEntry> want{
        {"/dev/ttyACM0", {"A", "1"}}, {"/dev/ttyS3", {"M"}}, {"/dev/ttyUSB0", {"B"}},
        {"/dev/ttyS10", {}},          {"/dev/ttyS3", {}},    {"/dev/ttyS4", {}},
    };
    EXPECT_EQ(entries, want);
}

}  // namespace
}  // namespace talven
