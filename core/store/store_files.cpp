// Writing the stored files, and the Store's own end.
#include "store/store_files.h"

#include <atomic>
#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "platform/private_folder.h"
#include "platform/safe_write.h"
#include "platform/port.h"
#include "store/store.h"
#include "store/store_json.h"

namespace talven {

namespace {

std::atomic<SavedFileHook> saved_file_hook{nullptr};

bool is_write_protected(const Store& store, StoredFile file) {
    return store.write_protected[static_cast<size_t>(file)];
}

Result<void> write_stored_file(const Store& store, const char* name, std::string_view bytes) {
    // A Store that was never loaded from a folder has nowhere to write; this
    // keeps it from writing into the working directory.
    if (store.data_dir.empty()) return fail(os_error_text(ENOENT));
    return safe_write(store.data_dir / name, bytes);
}

// Keeps the outcome of a file's write in save_failure, which the window
// shows; returns whether it worked.
bool note_saved(Store& store, StoredFile which, const Result<void>& written) {
    std::string& failure = store.save_failure[static_cast<size_t>(which)];
    if (written) failure.clear();
    else failure = written.error();
    return written.ok();
}

// Writes one list file when its flag is set, clearing the flag only once the
// file has been replaced. A protected file is left alone and stays dirty.
// Returns false when the write failed.
template <class List, class ToJson>
bool save_list(Store& store, StoredFile which, bool& dirty, const char* name, const List& list, ToJson to_json,
               std::vector<std::string>& failures) {
    if (!dirty || is_write_protected(store, which)) return true;
    auto written = write_stored_file(store, name, to_json(list));
    if (!note_saved(store, which, written)) {
        failures.push_back(fmt::format("Error writing {}: {}", name, written.error()));
        return false;
    }
    dirty = false;
    if (which == StoredFile::Records) store.unsaved_times.clear();
    if (auto hook = saved_file_hook.load()) hook(name);
    return true;
}

// Writes the settings as they are in memory. On failure they stay dirty,
// so that every later save tries them again; returns the failure's text.
std::optional<std::string> write_config(Store& store) {
    auto written = write_stored_file(store, CONFIG_FILE, config_to_json(store.config));
    store.config_dirty = !note_saved(store, StoredFile::Config, written);
    if (written) return std::nullopt;
    return fmt::format("Couldn't save settings: {}", written.error());
}

// The purge's keys must be on disk before the times file drops their times.
// A keys file left unchanged because it could be neither read nor moved
// aside takes none, so for the order of the save that is a failed write.
bool purged_keys_writable(const Store& store, std::vector<std::string>& failures) {
    if (!store.purged_dirty || !is_write_protected(store, StoredFile::Purged)) return true;
    failures.push_back(fmt::format("Error writing {}: it could not be read or moved aside at start and is left "
                                   "unchanged until the app is restarted",
                                   PURGED_FILE));
    return false;
}

// Writes the keys of `generation` unless a later generation is on disk: the
// flush thread's copy may be written after the shutdown's save of newer keys.
Result<void> write_keys_file(const std::filesystem::path& data_dir, const PurgedKeySet& keys, uint64_t generation,
                             PurgedFileWrites& writes) {
    std::lock_guard lock(writes.mu);
    if (writes.written && writes.generation > generation) return ok_result();
    if (data_dir.empty()) return fail(os_error_text(ENOENT));
    auto written = safe_write(data_dir / PURGED_FILE, record_keys_to_json(keys));
    if (written) {
        writes.written = true;
        writes.generation = generation;
    }
    return written;
}

PurgedFileWrites& purged_writes(Store& store) {
    if (!store.purged_writes) store.purged_writes = std::make_shared<PurgedFileWrites>();
    return *store.purged_writes;
}

bool save_purged_keys(Store& store, std::vector<std::string>& failures) {
    if (!purged_keys_writable(store, failures)) return false;
    if (!store.purged_dirty) return true;
    auto written = write_keys_file(store.data_dir, store.record_keys.purged(), store.purged_generation,
                                   purged_writes(store));
    if (!written) {
        failures.push_back(fmt::format("Error writing {}: {}", PURGED_FILE, written.error()));
        return false;
    }
    store.purged_dirty = false;
    if (auto hook = saved_file_hook.load()) hook(PURGED_FILE);
    return true;
}

}  // namespace

bool data_folder_replaced(Store& store) {
    if (!store.data_dir_identity || folder_identity(store.data_dir) == store.data_dir_identity) return false;
    // Whatever is at the path now is not this copy's to write: another copy
    // may run on it, or it is a backup put back.
    store.data_dir_identity.reset();
    store.data_dir_lost = true;
    store.write_protected.fill(true);
    store.messages.push_back(fmt::format(
        "The data folder {} was removed or replaced while Talven App ran: nothing more is saved in it",
        store.data_dir.string()));
    return true;
}

void save_config(Store& store, Config config) {
    store.config = std::move(config);
    (void)data_folder_replaced(store);
    if (is_write_protected(store, StoredFile::Config)) return;
    if (auto failure = write_config(store)) store.messages.push_back(std::move(*failure));
}

// The timers' positions refer to the times: the times go to disk first, and
// a position is written only once the times it follows are there. Otherwise
// a crash between the two files leaves a position ahead of the stored times,
// and the records in between are never asked for again. Likewise a purged
// time's key is on disk before the times file drops the time, or a crash
// between them would let its next copy be stored and uploaded again.
std::vector<std::string> save_dirty(Store& store) {
    std::vector<std::string> failures;
    (void)data_folder_replaced(store);
    if (save_purged_keys(store, failures) &&
        save_list(store, StoredFile::Records, store.records_dirty, RECORDS_FILE, store.records, records_to_json, failures))
        save_list(store, StoredFile::Devices, store.devices_dirty, DEVICES_FILE, store.devices, devices_to_json, failures);
    // Settings whose write failed are tried again with the rest.
    if (store.config_dirty && !is_write_protected(store, StoredFile::Config)) {
        if (auto failure = write_config(store)) failures.push_back(std::move(*failure));
    }
    return failures;
}

std::optional<PurgedKeysCopy> copy_dirty_purged_keys(const Store& store) {
    if (!store.purged_dirty || is_write_protected(store, StoredFile::Purged)) return std::nullopt;
    PurgedKeysCopy copy{store.data_dir, store.record_keys.purged(), store.purged_generation, store.purged_writes};
    if (!copy.writes) return std::nullopt;  // a moved-from Store: save_dirty's own path
    return copy;
}

Result<void> write_purged_keys(const PurgedKeysCopy& copy) {
    return write_keys_file(copy.data_dir, copy.keys, copy.generation, *copy.writes);
}

bool note_purged_keys_written(Store& store, const PurgedKeysCopy& copy, const Result<void>& written,
                              std::vector<std::string>& failures) {
    if (!written) {
        failures.push_back(fmt::format("Error writing {}: {}", PURGED_FILE, written.error()));
        return false;
    }
    if (auto hook = saved_file_hook.load()) hook(PURGED_FILE);
    // Changed meanwhile: the next pass writes the newer keys first.
    if (store.purged_generation != copy.generation) return false;
    store.purged_dirty = false;
    return true;
}

std::string why_not_saved(const Store& store) {
    // In the order of the save: the keys hold back the times, the times the
    // timers' positions.
    for (StoredFile file : {StoredFile::Purged, StoredFile::Records, StoredFile::Devices}) {
        const std::string& failure = store.save_failure[static_cast<size_t>(file)];
        if (!failure.empty()) return failure;
    }
    if (store.data_dir_lost) return "the data folder was removed or replaced while Talven App ran";
    if (is_write_protected(store, StoredFile::Records) || is_write_protected(store, StoredFile::Purged))
        return "a stored file could not be read or moved aside at start";
    return "they could not be written";
}

void set_saved_file_hook(SavedFileHook hook) { saved_file_hook.store(hook); }

void drop_store(Store& store) {
    if (!store.owns_data_) return;
    store.owns_data_ = false;
    try {
        (void)save_dirty(store);
    } catch (...) {
        // Nothing can be reported from a destructor.
    }
    store.messages.clear();
}

}  // namespace talven
