// The stored files: talven_config.json, talven_devices.json,
// talven_records.json and talven_purged.json. Byte-exact compact JSON,
// written safely ("{}.tmp", fsync, rename, fsync of the folder).
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "store/record_key_set.h"
#include "store/types.h"

namespace talven {

struct Store;

inline constexpr const char* CONFIG_FILE = "talven_config.json";
inline constexpr const char* DEVICES_FILE = "talven_devices.json";
inline constexpr const char* RECORDS_FILE = "talven_records.json";
// The keys of purged times (Store::record_keys.purged()); a missing file is
// none.
inline constexpr const char* PURGED_FILE = "talven_purged.json";

// Replaces store.config, then writes talven_config.json; a failure queues
// "Couldn't save settings: {}" in store.messages and leaves config_dirty
// set, so that save_dirty tries again. Caller holds the store.
void save_config(Store& store, Config config);
// Writes the dirty files, purged keys before times before timers, then the
// settings if their last write failed. Keys that cannot be written hold back
// nothing else (the times file keeps the times they belong to); times that
// cannot be written hold back the timers. Each file's outcome is kept in
// Store::save_failure. A file protected at start is written again once
// nothing is under its name. Returns failure texts ("Error writing {}: {}",
// "Couldn't save settings: {}").
std::vector<std::string> save_dirty(Store& store);
// The same for the times and the timers alone, once the caller has written
// the keys (see copy_dirty_purged_keys).
std::vector<std::string> save_dirty_lists(Store& store);
// Whether data_dir now names another folder than data_dir_identity, the one
// this copy claimed. The first time it does, every file is write-protected
// from then on, "The data folder {} was removed or replaced while Talven
// App ran: nothing more is saved in it" is queued in store.messages, and
// the loss waits to be acted on (take_data_folder_lost); true is returned
// that once. Called before every save. Caller holds the store.
bool data_folder_replaced(Store& store);
// True once for a data folder found replaced, by whichever check found it:
// whoever takes it stops communication for it. Caller holds the store.
bool take_data_folder_lost(Store& store);
// talven_purged.json may hold a million keys, too many to write while the
// store lock is held. The flush thread copies them under the lock
// (copy_dirty_purged_keys: a copy of two flat arrays), writes the copy with
// the lock released (write_purged_keys) and records the outcome under the
// lock again (note_purged_keys_written) before the other files are saved
// (save_dirty_lists), so the save order stays as save_dirty keeps it.
struct PurgedFileWrites {
    std::mutex mu;               // held while the file is written; a leaf
    bool written = false;
    uint64_t generation = 0;     // of the keys last written
};
struct PurgedKeysCopy {
    std::filesystem::path data_dir;
    PurgedKeySet keys;
    std::optional<int64_t> horizon_us;  // Store::key_horizon.latest_us
    uint64_t generation = 0;
    std::shared_ptr<PurgedFileWrites> writes;
};
// When the keys are dirty and may be written; caller holds the store.
std::optional<PurgedKeysCopy> copy_dirty_purged_keys(const Store& store);
// Writes the copy unless a later one is on disk already; no lock needed.
Result<void> write_purged_keys(const PurgedKeysCopy& copy);
// Caller holds the store. Adds "Error writing {}: {}" to `failures` on
// failure; returns whether the keys on disk are now the Store's.
bool note_purged_keys_written(Store& store, const PurgedKeysCopy& copy, const Result<void>& written,
                              std::vector<std::string>& failures);

// Why the times or the timers' positions are not on disk, for the operator:
// the failure of the file that kept them off it. Caller holds the store.
std::string why_not_saved(const Store& store);

// Test seam: called with the file name after each list file was replaced.
using SavedFileHook = void (*)(const char* name);
void set_saved_file_hook(SavedFileHook hook);
void drop_store(Store& store);

}  // namespace talven
