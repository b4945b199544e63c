// The three stored files: talven_config.json, talven_devices.json,
// talven_records.json. Byte-exact compact JSON, written safely ("{}.tmp",
// fsync, rename, fsync of the folder).
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "store/types.h"

namespace talven {

struct Store;
struct Engine;

inline constexpr const char* CONFIG_FILE = "talven_config.json";
inline constexpr const char* DEVICES_FILE = "talven_devices.json";
inline constexpr const char* RECORDS_FILE = "talven_records.json";

// Replaces store.config, then writes talven_config.json; a failure queues
// "Couldn't save settings: {}" in store.messages. Caller holds the store.
void save_config(Store& store, Config config);
// Writes each dirty file; returns failure texts ("Error writing {}: {}").
std::vector<std::string> save_dirty(Store& store);
// Body of the thread "flush": saves once a second, logs queued messages.
void persist_worker(std::weak_ptr<Engine> engine);
void drop_store(Store& store);

}  // namespace talven
