// The stored files: talven_config.json, talven_devices.json,
// talven_records.json and talven_purged.json. Byte-exact compact JSON,
// written safely ("{}.tmp", fsync, rename, fsync of the folder).
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "store/types.h"

namespace talven {

struct Store;

inline constexpr const char* CONFIG_FILE = "talven_config.json";
inline constexpr const char* DEVICES_FILE = "talven_devices.json";
inline constexpr const char* RECORDS_FILE = "talven_records.json";
// The keys of purged times (Store::purged_keys); a missing file is none.
inline constexpr const char* PURGED_FILE = "talven_purged.json";

// Replaces store.config, then writes talven_config.json; a failure queues
// "Couldn't save settings: {}" in store.messages. Caller holds the store.
void save_config(Store& store, Config config);
// Writes the dirty files, purged keys before times before timers; when one
// fails, those after it stay dirty for the next save. Returns failure texts
// ("Error writing {}: {}").
std::vector<std::string> save_dirty(Store& store);
// Whether data_dir now names another folder than data_dir_identity, the one
// this copy claimed. The first time it does, every file is write-protected
// from then on and "The data folder {} was removed or replaced while Talven
// App ran: nothing more is saved in it" is queued in store.messages; true
// is returned that once. Called before every save. Caller holds the store.
bool data_folder_replaced(Store& store);
// Test seam: called with the file name after each list file was replaced.
using SavedFileHook = void (*)(const char* name);
void set_saved_file_hook(SavedFileHook hook);
void drop_store(Store& store);

}  // namespace talven
