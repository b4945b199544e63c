// The port listing against a fake sysfs tree laid out as the kernel does.
#include "platform/port_list.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "fake_port_tree.h"
#include "temp_dir.h"

namespace talven {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::add_by_id;
using testing::add_dev_node;
using testing::add_tty;
using testing::add_usb_tty;
using testing::add_virtual_tty;
using testing::usb_device;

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

// A laptop's tree: the radio modem and a GPS receiver on USB adapters with
// serial numbers, a cheap adapter without one (udev still makes a by-id
// link for its model), a built-in UART, and by-id links that must not be
// taken: dangling, out of /dev, to a folder, to another link, and a second
// link to the modem.
struct LaptopTree {
    TempDir dir;
    fs::path sys = dir / "sys";
    fs::path dev = dir / "dev";
    const std::string hub = "pci0000:00/0000:00:14.0/usb1";
    const std::string modem = "usb-Maker_FT232R_USB_UART_A10KZ3P9-if00-port0";
    const std::string gps = "usb-Maker_FT232R_USB_UART_GPS00417-if00-port0";

    LaptopTree() {
        // The GPS came first this time, so the modem is ttyUSB1.
        add_usb_tty(sys, hub + "/1-1", "ttyUSB0", "Maker", "GPS00417");
        add_usb_tty(sys, hub + "/1-2", "ttyUSB1", "Maker", "A10KZ3P9");
        add_usb_tty(sys, hub + "/1-3", "ttyUSB2", "", "");
        add_tty(sys, "ttyS0", "pnp0/00:05", "4");
        for (const char* node : {"ttyUSB0", "ttyUSB1", "ttyUSB2", "ttyS0"}) add_dev_node(dev, node);
        add_by_id(dev, gps, "../../ttyUSB0");
        add_by_id(dev, modem, "../../ttyUSB1");
        add_by_id(dev, "usb-Maker_FT232R_USB_UART_A10KZ3P9-if00-port0-alias", (dev / "ttyUSB1").string());
        add_by_id(dev, "usb-1a86_USB_Serial-if00-port0", "../../ttyUSB2");
        add_by_id(dev, "usb-Gone_Adapter_X1-if00-port0", "../../ttyUSB7");
        add_by_id(dev, "usb-Evil_Out_Of_Dev-if00-port0", "../../../sys/class/tty/ttyS0");
        add_by_id(dev, "usb-Evil_Absolute-if00-port0", "/etc/passwd");
        add_by_id(dev, "usb-Evil_Folder-if00-port0", "../..");
        add_by_id(dev, "usb-Evil_Link_To_Link-if00-port0", modem);
    }
    std::string by_id(const std::string& name) const { return (dev / "serial" / "by-id" / name).string(); }
};

TEST(PortList, AdaptersWithASerialNumberAreListedByTheirByIdLink) {
    LaptopTree t;
    auto ports = list_ports_job(t.sys, t.dev);
    ASSERT_TRUE(ports.ok()) << ports.error();
    std::vector<PortEntry> want{
        {t.by_id(t.modem), {"Maker", "A10KZ3P9", "ttyUSB1"}},
        {t.by_id(t.gps), {"Maker", "GPS00417", "ttyUSB0"}},
        {(t.dev / "ttyS0").string(), {}},
        {(t.dev / "ttyUSB2").string(), {}},
    };
    EXPECT_EQ(ports.value(), want);

    // A replug in the other order swaps the kernel numbers; each adapter
    // keeps its entry, and only the kernel names in the details change.
    fs::remove_all(t.dev / "serial");
    add_by_id(t.dev, t.gps, "../../ttyUSB1");
    add_by_id(t.dev, t.modem, "../../ttyUSB0");
    fs::remove_all(t.sys);
    add_usb_tty(t.sys, t.hub + "/1-1", "ttyUSB0", "Maker", "A10KZ3P9");
    add_usb_tty(t.sys, t.hub + "/1-2", "ttyUSB1", "Maker", "GPS00417");
    auto swapped = list_ports_job(t.sys, t.dev);
    ASSERT_TRUE(swapped.ok()) << swapped.error();
    std::vector<PortEntry> want_swapped{
        {t.by_id(t.modem), {"Maker", "A10KZ3P9", "ttyUSB0"}},
        {t.by_id(t.gps), {"Maker", "GPS00417", "ttyUSB1"}},
    };
    EXPECT_EQ(swapped.value(), want_swapped);
}

TEST(PortList, WithoutByIdLinksEveryPortKeepsItsKernelName) {
    LaptopTree t;
    fs::remove_all(t.dev / "serial");
    auto ports = list_ports_job(t.sys, t.dev);
    ASSERT_TRUE(ports.ok()) << ports.error();
    std::vector<PortEntry> want{
        {(t.dev / "ttyUSB0").string(), {"Maker", "GPS00417"}},
        {(t.dev / "ttyUSB1").string(), {"Maker", "A10KZ3P9"}},
        {(t.dev / "ttyS0").string(), {}},
        {(t.dev / "ttyUSB2").string(), {}},
    };
    EXPECT_EQ(ports.value(), want);
}

// A by-id link to a node sysfs does not show (here a pseudo-terminal, as
// a fake tree over pseudo-terminals gives) is still a stable name.
TEST(PortList, ByIdLinkToANodeSysfsDoesNotShowIsListedOnce) {
    TempDir dir;
    fs::create_directories(dir / "sys" / "class" / "tty");
    add_dev_node(dir / "dev", "pts/3");
    add_by_id(dir / "dev", "usb-Maker_Modem_A1-if00-port0", "../../pts/3");
    add_by_id(dir / "dev", "usb-Maker_Modem_A1-if00-port0-more", "../../pts/3");
    auto ports = list_ports_job(dir / "sys", dir / "dev");
    ASSERT_TRUE(ports.ok()) << ports.error();
    std::vector<PortEntry> want{
        {(dir / "dev" / "serial" / "by-id" / "usb-Maker_Modem_A1-if00-port0").string(), {"pts/3"}},
    };
    EXPECT_EQ(ports.value(), want);
}

TEST(PortList, EntryInUseIsTheSavedPathOrAnotherNameOfItsDevice) {
    LaptopTree t;
    auto ports = list_ports_job(t.sys, t.dev);
    ASSERT_TRUE(ports.ok()) << ports.error();
    struct Case {
        std::string saved;
        std::optional<size_t> want;
    };
    const Case cases[] = {
        {t.by_id(t.modem), 0},
        {(t.dev / "ttyUSB1").string(), 0},  // a kernel name saved by an earlier version
        {"ttyUSB0", 1},                     // a bare name is opened under /dev
        {(t.dev / "ttyS0").string(), 2},
        {(t.dev / "ttyUSB2").string(), 3},
        {(t.dev / "ttyUSB7").string(), std::nullopt},
        {"/dev/../etc/passwd", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(entry_in_use(ports.value(), c.saved, t.dev), c.want) << c.saved;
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
