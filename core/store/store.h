// The Store: settings, timers and times in memory, the identities of the
// stored times, and what is still to be written or reported. The operations
// here keep those parts in step with each other.
//
// Threads: a Store has no lock of its own. Inside the Engine it is guarded by
// Engine::store_mu; every function here expects its caller to hold that lock
// (or to own the Store alone, as loading and the tests do).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "platform/private_folder.h"
#include "store/record_index.h"
#include "store/record_key_set.h"
#include "store/record_order_index.h"
#include "store/store_files.h"
#include "store/types.h"

namespace talven {

// Which stored file a flag or a protection refers to.
enum class StoredFile : uint8_t { Config = 0, Devices = 1, Records = 2, Purged = 3 };

struct Store {
    std::filesystem::path data_dir;
    // The folder this copy claimed at data_dir (held open by the claim, so
    // that no later folder gets its inode); when the path names another
    // folder (removed and made again, or one moved into its place), nothing
    // more is written there (see data_folder_replaced).
    std::optional<FolderIdentity> data_dir_identity;
    bool data_dir_lost = false;  // set by data_folder_replaced: this copy saves nothing more
    // Set with data_dir_lost and kept until the engine has stopped for it
    // (take_data_folder_lost), whichever save or check found it. Written
    // under the store lock; atomic so that a look needs none.
    std::atomic<bool> data_dir_lost_unhandled{false};
    std::vector<Device> devices;
    std::vector<Record> records;
    Config config;
    // The keys of `records` and, as record_keys.purged(), those of synced
    // times the purge removed, kept while a timer's re-sent copy can still be
    // read as the same time (see purge_synced): a time with one of them is
    // not stored again.
    RecordKeySet record_keys;
    // What the purge knows of the present without trusting the wall clock:
    // where it started in this run (the horizon the keys file holds, or else
    // the newest purged key's instant when keys were first seen) and the
    // steady time then (see purge_synced). `latest_us` is the horizon as
    // last reckoned; it is saved with the keys, so that a restart goes on
    // from it rather than from keys a clock set ahead has made.
    // `saved_us` is the one in the keys file.
    struct KeyHorizon {
        bool set = false;
        int64_t instant_us = 0;
        int64_t steady_us = 0;
        std::optional<int64_t> latest_us;
        std::optional<int64_t> saved_us;
    } key_horizon;
    RecordIndex record_index;  // see RecordIndex; moves with the records
    // Counts and orders of the records for the snapshot; every change of
    // `records` goes through it (see record_order_index.h).
    RecordOrderIndex record_order;
    std::vector<std::string> messages;  // to be logged at ERROR by "flush"
    bool devices_dirty = false;
    bool records_dirty = false;
    bool purged_dirty = false;
    // Counts the changes of the purged keys (purged_keys_changed), so that a
    // copy written without the store lock is known to be the latest or not.
    uint64_t purged_generation = 0;
    // Orders the writes of talven_purged.json, which may run without the
    // store lock (see copy_dirty_purged_keys).
    std::shared_ptr<PurgedFileWrites> purged_writes = std::make_shared<PurgedFileWrites>();
    // A stored file that could be neither read nor moved aside: nothing is
    // written over it while anything is under its name.
    std::array<bool, 4> write_protected{false, false, false, false};
    // The latest failure of each stored file's save, by StoredFile; empty once a save of that file works.
    std::array<std::string, 4> save_failure;
    // Synced times the purge removed while their keys were not yet on disk:
    // the times file keeps them until a keys file of `purged_unsaved_generation`
    // or later is written, so that a crash or a keys file that cannot be
    // written never loses a time, nor lets its copy be stored again.
    std::vector<Record> purged_unsaved;
    uint64_t purged_unsaved_generation = 0;
    // The settings differ from talven_config.json (its last write failed):
    // every save tries them again until one works.
    bool config_dirty = false;
    // The times added or re-marked since talven_records.json was last
    // written: what a close now would leave on no disk.
    RecordKeySet unsaved_times{0};

    Store() = default;
    Store(Store&& other) noexcept;
    Store& operator=(Store&& other) noexcept;
    Store(const Store&) = delete;
    Store& operator=(const Store&) = delete;
    ~Store();  // drop_store: saves what is still dirty, dropping failures

private:
    void take(Store& other) noexcept;  // the body of both moves
    bool owns_data_ = true;  // false once moved from
    friend void drop_store(Store& store);
};

// The first entry of timer n, or nullptr.
Device* find_device(Store& store, uint32_t n);
// Replaces the first entry with the same deviceNum, or appends.
void add_device(Store& store, Device device);
// Returns whether the time was new (its RecordKey not yet stored).
bool add_record(Store& store, Record record);
// Changes a stored time's status (through the record order index, which
// counts statuses) and marks the times changed when it differs.
void set_record_status(Store& store, Record& record, RecordStatus status);
// A stored time changed in memory (its status or upload mark): the times
// file is to be written, and the time counts as unsaved until it is.
void record_changed(Store& store, const Record& record);
// Positions timer n at record r with device time `time`; lastDay is `now_ms`.
void note_last_record(Store& store, uint32_t n, uint32_t r, const std::string& time, int64_t now_ms);
void set_sync_time(Store& store, uint32_t n, std::string text, int64_t now_ms);
// An independent copy of a timer's entry, read under the caller's store lock
// (the snapshot shows each timer through it).
Device device_view(const Device& device);

// The purged keys changed: they are to be saved.
inline void purged_keys_changed(Store& store) {
    store.purged_dirty = true;
    ++store.purged_generation;
}

// Makes record_keys hold exactly the keys of `records` again, after they were
// changed other than by add_record; the purged keys stay.
void rebuild_record_keys(Store& store);

// The stored record of timer n with record number r and the greatest
// `acquired` (the later one of equals), or nullptr. Uses the Store's record
// index, rebuilt here when it no longer matches `records`.
const Record* find_last_acquired(Store& store, uint32_t n, uint32_t r);
// Drops the record index; whoever removes or reorders Store::records calls
// this (appends go through add_record, which keeps the index).
void invalidate_record_index(Store& store);

// The settings change on a Store: copy, change, compare, and save only when
// different. Returns whether the settings changed.
template <class F>
bool change_settings_locked(Store& store, F&& change) {
    Config copy = clone_config(store.config);
    change(copy);
    if (config_eq(copy, store.config)) return false;
    save_config(store, std::move(copy));
    return true;
}

}  // namespace talven
