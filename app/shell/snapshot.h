// The snapshot: everything the page draws, gathered in one consistent view of
// the Engine and written as one compact JSON object of 19 keys.
//
// Threads: gather_snapshot runs on a worker of the async runtime and waits
// for nothing but the Engine's locks, taken in the Engine's order: store,
// run, daemon slot (a Daemon's link lock briefly inside it, released before
// the slot's), then the modem slot; released run, store, modem slot. Only
// what is sent is copied, and the records come from the Store's record order
// index, so the time under the store lock does not grow with the number of
// stored times. snapshot_json takes no lock.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "store/record_order_index.h"

namespace talven {

inline constexpr size_t SNAPSHOT_RECENT = 100;
inline constexpr size_t SNAPSHOT_DEVICE_RECORDS = 500;

// The settings as the rest of the program reads them (no wasRunning).
struct SnapshotConfig {
    uint32_t maxDevices = 9;
    std::optional<std::string> selectedPortPath;
    std::optional<std::string> manualPort;
    std::string apiUrl;
    std::optional<std::string> clubUUID;
    std::optional<std::string> clubName;
    std::optional<std::string> devicePin;
    bool clubConfigured = false;
    bool alwaysOnTop = false;
    std::optional<int64_t> lastClockSync;
    std::optional<uint32_t> modemNetwork;
    std::optional<std::string> installId;
    std::string theme;
};

struct SnapshotDevice {
    Device device;  // device_view of the timer's entry
    std::optional<int64_t> lastHeard;
    bool batteryMain = false;
    bool batteryAux = false;
    StatusCounts counts;
    std::optional<Record> latest;
};

// Which stored files cannot be saved now, and why (empty when the last save
// of that file worked), by StoredFile; and how many times are on no disk.
struct SnapshotSaving {
    std::array<std::string, 4> failures;
    uint64_t unsavedTimes = 0;
};

struct Snapshot {
    uint64_t revision = 0;
    int64_t now = 0;
    bool running = false;
    std::optional<int64_t> startedAt;
    bool paused = false;
    std::optional<std::string> port;
    bool reconnecting = false;
    bool modemBusy = false;
    bool probing = false;
    SnapshotConfig config;
    std::vector<SnapshotDevice> devices;
    StatusCounts totals;
    std::vector<Record> recent;
    std::optional<uint32_t> openDevice;
    std::vector<Record> deviceRecords;
    uint64_t deviceRecordCount = 0;
    UploadStatus upload;
    std::string dataDir;
    SnapshotSaving saving;
};

// The stored settings by the snapshot's rules: maxDevices defaulted to 9 and
// clamped to 1..99, an empty or absent apiUrl replaced by `default_api_url`,
// clubConfigured, and a theme other than "light" or "system" shown "dark".
SnapshotConfig snapshot_config(const Config& config, const std::string& default_api_url);

Snapshot gather_snapshot(Engine& engine, std::optional<uint32_t> open_device);

// Compact JSON, keys in the snapshot's order; a record's syncTime key only
// when set. Bad UTF-8 in texts becomes U+FFFD.
std::string snapshot_json(const Snapshot& snapshot);

}  // namespace talven
