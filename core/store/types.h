// The stored data: settings, timers and times, and the identity of a time.
// Field order is the order of the stored files' keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace talven {

struct Config {
    std::optional<uint32_t> maxDevices;
    std::optional<std::string> selectedPortPath;
    std::optional<std::string> manualPort;
    std::optional<std::string> apiUrl;
    std::optional<std::string> clubUUID;
    std::optional<std::string> clubName;
    std::optional<std::string> devicePin;
    std::optional<std::string> installId;
    bool alwaysOnTop = false;
    std::optional<int64_t> lastClockSync;  // Unix ms
    std::optional<uint32_t> modemNetwork;
    bool wasRunning = false;
    std::optional<std::string> theme;

    bool operator==(const Config&) const = default;
};

// A deep copy (Config is a value type; kept for the callers' pattern).
inline Config clone_config(const Config& c) { return c; }
// All 13 fields: absent == absent, absent != present (also absent vs ""),
// texts byte for byte.
inline bool config_eq(const Config& a, const Config& b) { return a == b; }

struct Device {
    uint32_t deviceNum = 0;
    std::optional<std::string> deviceID;
    std::optional<uint32_t> lastRecord;
    std::optional<std::string> lastTime;
    std::optional<std::string> lastDay;   // RFC 3339 UTC with ms and "Z"
    std::optional<std::string> syncTime;
    std::optional<int64_t> syncAt;        // Unix ms
    // Not in files of earlier versions, which skip these keys. A timer keeps
    // its times in its own memory, each in the clock it had when made: across
    // a re-sync that changed the offset, the sync before it reads the times
    // still to come from before it.
    std::optional<uint32_t> highestRecord{};      // the highest record number had from the timer
    std::optional<int64_t> earlierSyncAt{};       // Unix ms of the sync before the re-sync (none: read in the zone)
    std::optional<int64_t> earlierSyncUntil{};    // Unix ms of that re-sync
    std::optional<uint32_t> earlierSyncRecord{};  // the highest record number known made before it

    bool operator==(const Device&) const = default;
};

enum class RecordStatus : uint8_t { Local = 0, Synced = 1, Skipped = 2 };

const char* record_status_text(RecordStatus s);  // "local", "synced", "skipped"
std::optional<RecordStatus> deserialize_record_status(std::string_view text);

struct Record {
    uint32_t deviceNum = 0;
    uint32_t recordNum = 0;
    std::string chnlNum;
    std::string enteredBib;
    int64_t microseconds = 0;  // device time at its latest instant by receipt, Unix µs
    int64_t acquired = 0;      // Unix µs when stored
    std::string recordType;
    RecordStatus status = RecordStatus::Local;
    std::optional<int64_t> syncTime;  // Unix µs of the last acceptance

    bool operator==(const Record&) const = default;
};

// The identity of one time: timer, device time, bib (byte for byte).
struct RecordKey {
    uint32_t deviceNum = 0;
    int64_t microseconds = 0;
    std::string enteredBib;

    bool operator==(const RecordKey&) const = default;
};

inline RecordKey record_key(const Record& r) { return {r.deviceNum, r.microseconds, r.enteredBib}; }

}  // namespace talven
