// The port listing, run at start and on every Refresh: on this machine's own
// /sys and /dev, and on a fake tree shaped like a laptop with a modem and a
// second USB serial device (32 legacy ttyS slots, two of them real UARTs,
// 64 virtual terminals, two USB adapters with udev's by-id links).
//
// Run from a Release build; the fake tree is under $TMPDIR (or /tmp).
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "platform/port_list.h"

namespace talven {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << text << "\n";
}

void add_tty(const fs::path& sys, const std::string& name, const std::string& device_dir, const std::string& type) {
    fs::path dev = sys / "devices" / device_dir;
    fs::path node = dev / "tty" / name;
    fs::create_directories(node);
    if (!device_dir.starts_with("virtual")) fs::create_symlink(fs::relative(dev, node), node / "device");
    if (!type.empty()) put(node / "type", type);
    fs::create_directories(sys / "class" / "tty");
    fs::create_symlink(fs::relative(node, sys / "class" / "tty"), sys / "class" / "tty" / name);
}

struct FakeTree {
    fs::path root;
    FakeTree() {
        const char* tmp = std::getenv("TMPDIR");
        root = fs::path(tmp && *tmp ? tmp : "/tmp") / fmt::format("talven-port-bench-{}", getpid());
        fs::remove_all(root);
        const fs::path sys = root / "sys";
        const fs::path dev = root / "dev";
        for (int i = 0; i < 32; ++i) add_tty(sys, fmt::format("ttyS{}", i), fmt::format("platform/serial8250/{}", i), i < 2 ? "4" : "0");
        for (int i = 0; i < 64; ++i) add_tty(sys, fmt::format("tty{}", i), fmt::format("virtual/tty/tty{}", i), "");
        const std::string hub = "pci0000:00/0000:00:14.0/usb1";
        const char* serials[] = {"A10KZ3P9", "GPS00417"};
        for (int i = 0; i < 2; ++i) {
            const std::string usb = fmt::format("{}/1-{}", hub, i + 1);
            put(sys / "devices" / usb / "idVendor", "0403");
            put(sys / "devices" / usb / "idProduct", "6001");
            put(sys / "devices" / usb / "manufacturer", "Maker");
            put(sys / "devices" / usb / "serial", serials[i]);
            const std::string name = fmt::format("ttyUSB{}", i);
            add_tty(sys, name, fmt::format("{}/1-{}:1.0/{}", usb, i + 1, name), "");
            put(dev / name, "");
            fs::create_directories(dev / "serial" / "by-id");
            fs::create_symlink("../../" + name,
                               dev / "serial" / "by-id" / fmt::format("usb-Maker_FT232R_USB_UART_{}-if00-port0", serials[i]));
        }
    }
    ~FakeTree() {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
};

void BM_ListPortsFakeLaptop(benchmark::State& state) {
    static FakeTree tree;
    for (auto _ : state) {
        auto ports = list_ports_job(tree.root / "sys", tree.root / "dev");
        benchmark::DoNotOptimize(ports);
    }
}
BENCHMARK(BM_ListPortsFakeLaptop)->Unit(benchmark::kMicrosecond);

void BM_ListPortsThisMachine(benchmark::State& state) {
    for (auto _ : state) {
        auto ports = list_ports_job();
        benchmark::DoNotOptimize(ports);
    }
}
BENCHMARK(BM_ListPortsThisMachine)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace talven
