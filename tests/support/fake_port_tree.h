// A fake sysfs and /dev tree for the port listing, laid out as the kernel
// and udev make them.
#pragma once

#include <filesystem>
#include <string>

namespace talven::testing {

// {root}/devices/{device_dir}/tty/{name} with its "device" link, and
// {root}/class/tty/{name} pointing at it, as sysfs has them.
void add_tty(const std::filesystem::path& root, const std::string& name, const std::string& device_dir,
             const std::string& type = "");
// A tty without a device behind it (virtual console, pseudo-terminal master).
void add_virtual_tty(const std::filesystem::path& root, const std::string& name);
// A USB device folder with vendor and product IDs; maker and serial when not empty.
void usb_device(const std::filesystem::path& root, const std::string& dir, const std::string& vendor,
                const std::string& maker, const std::string& serial);
// A USB adapter at {root}/devices/{usb_dir} (its last part names the port,
// "…/1-2") with the tty `name` under its first interface.
void add_usb_tty(const std::filesystem::path& root, const std::string& usb_dir, const std::string& name,
                 const std::string& maker, const std::string& serial);
// {dev}/{node} as a plain file (a test cannot make device nodes).
void add_dev_node(const std::filesystem::path& dev, const std::string& node);
// {dev}/serial/by-id/{name}, a link to `target` as udev makes it.
void add_by_id(const std::filesystem::path& dev, const std::string& name, const std::string& target);

}  // namespace talven::testing
