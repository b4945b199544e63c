/*
 * Builds a miniature sysfs and /dev out of ordinary folders, text files and symlinks below a root
 * the caller picks. A USB serial port is put together in layers: the ID files go into the
 * adapter's folder first, then the tty is hung below its interface folder. Links inside the sysfs
 * part are relative, so they stay within the tree. Creating a link that already exists throws, so
 * a tty name can be added once per root.
 */
#include "fake_port_tree.h"

#include "temp_dir.h"

namespace talven::testing {

namespace fs = std::filesystem;

void add_tty(const fs::path& root, const std::string& name, const std::string& device_dir, const std::string& type) {
    fs::path dev = root / "devices" / device_dir;
    fs::path node = dev / "tty" / name;
    fs::create_directories(node);
    // The link leads two levels up ("../.."), from {device_dir}/tty/{name} back to {device_dir}.
    fs::create_symlink(fs::relative(dev, node), node / "device");
    if (!type.empty()) write_file(node / "type", type + "\n");
    fs::create_directories(root / "class" / "tty");
    fs::create_symlink(fs::relative(node, root / "class" / "tty"), root / "class" / "tty" / name);
}

void add_virtual_tty(const fs::path& root, const std::string& name) {
    fs::path node = root / "devices" / "virtual" / "tty" / name;
    fs::create_directories(node);
    fs::create_directories(root / "class" / "tty");
    fs::create_symlink(fs::relative(node, root / "class" / "tty"), root / "class" / "tty" / name);
}

void usb_device(const fs::path& root, const std::string& dir, const std::string& vendor, const std::string& maker,
                const std::string& serial) {
    fs::path d = root / "devices" / dir;
    fs::create_directories(d);
    write_file(d / "idVendor", vendor + "\n");
    write_file(d / "idProduct", "6001\n");
    if (!maker.empty()) write_file(d / "manufacturer", maker + "\n");
    if (!serial.empty()) write_file(d / "serial", serial + "\n");
}

void add_usb_tty(const fs::path& root, const std::string& usb_dir, const std::string& name, const std::string& maker,
                 const std::string& serial) {
    usb_device(root, usb_dir, "0403", maker, serial);
    const std::string port = fs::path(usb_dir).filename().string();
    // With usb_dir "usb1/1-2" and name "ttyUSB0" the device folder is usb1/1-2/1-2:1.0/ttyUSB0, so
    // idVendor and the other ID files lie two levels above the place the "device" link leads to.
    add_tty(root, name, usb_dir + "/" + port + ":1.0/" + name);
}

void add_dev_node(const fs::path& dev, const std::string& node) {
    fs::create_directories((dev / node).parent_path());
    write_file(dev / node, "");
}

void add_by_id(const fs::path& dev, const std::string& name, const std::string& target) {
    fs::create_directories(dev / "serial" / "by-id");
    // The target is stored as given and need not exist; a relative one counts from by-id, so
    // "../../ttyUSB0" means {dev}/ttyUSB0.
    fs::create_symlink(target, dev / "serial" / "by-id" / name);
}

}  // namespace talven::testing
