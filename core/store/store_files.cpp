// Writing the stored files, and the Store's own end.
#include "store/store_files.h"

#include <atomic>
#include <cerrno>
#include <mutex>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>

#include "platform/private_folder.h"
#include "platform/safe_write.h"
#include "platform/port.h"
#include "store/config_json.h"
#include "store/devices_json.h"
#include "store/purged_keys_json.h"
#include "store/records_json.h"
#include "store/store.h"

namespace talven {

namespace {

std::atomic<SavedFileHook> saved_file_hook{nullptr};

bool is_write_protected(const Store& store, StoredFile file) {
    return store.write_protected[static_cast<size_t>(file)];
}

std::string& save_failure(Store& store, StoredFile file) { return store.save_failure[static_cast<size_t>(file)]; }

Result<void> write_stored_file(const Store& store, const char* name, std::string_view bytes) {
    // A Store that was never loaded from a folder has nowhere to write; this
    // keeps it from writing into the working directory.
    if (store.data_dir.empty()) return fail(os_error_text(ENOENT));
    return safe_write(store.data_dir / name, bytes);
}

constexpr const char* FOLDER_LOST = "the data folder was removed or replaced";

// Whether the file must still not be written. One left unchanged at start
// because it could be neither read nor moved aside is saved again once
// nothing is under its name any more (the operator moved it away): until
// then the times stay in memory and each save looks again.
bool still_protected(Store& store, StoredFile which, const char* name) {
    if (!is_write_protected(store, which)) return false;
    if (store.data_dir_lost || store.data_dir.empty()) return true;
    struct stat st {};
    if (::lstat((store.data_dir / name).c_str(), &st) == 0 || errno != ENOENT) return true;
    store.write_protected[static_cast<size_t>(which)] = false;
    return false;
}

std::string protected_failure(const char* name) {
    return fmt::format("Error writing {}: it could be neither read nor moved aside, so nothing is written over it "
                       "until it is moved away",
                       name);
}

// Whether a dirty file may be written now; when not, says why in
// save_failure and `failures`.
bool may_write(Store& store, StoredFile which, const char* name, std::vector<std::string>& failures) {
    if (store.data_dir_lost) {
        // Said once, by data_folder_replaced.
        save_failure(store, which) = FOLDER_LOST;
        return false;
    }
    if (!still_protected(store, which, name)) return true;
    save_failure(store, which) = fmt::format("{} can be neither read nor moved aside", name);
    failures.push_back(protected_failure(name));
    return false;
}

// Writes one list file when its flag is set, clearing the flag only once the
// file has been replaced. Returns false when it stays unwritten.
template <class ToJson>
bool save_list(Store& store, StoredFile which, bool& dirty, const char* name, ToJson to_json,
               std::vector<std::string>& failures) {
    if (!dirty) return true;
    if (!may_write(store, which, name, failures)) return false;
    auto written = write_stored_file(store, name, to_json());
    if (!written) {
        save_failure(store, which) = written.error();
        failures.push_back(fmt::format("Error writing {}: {}", name, written.error()));
        return false;
    }
    save_failure(store, which).clear();
    dirty = false;
    if (which == StoredFile::Records) store.unsaved_times.clear();
    if (auto hook = saved_file_hook.load()) hook(name);
    return true;
}

// The times, then the timers' positions, which refer to them: a position
// is written only once the times it follows are on disk.
void save_lists(Store& store, std::vector<std::string>& failures) {
    if (save_list(store, StoredFile::Records, store.records_dirty, RECORDS_FILE,
                  [&] { return records_to_json(store.records, store.purged_unsaved); }, failures))
        save_list(store, StoredFile::Devices, store.devices_dirty, DEVICES_FILE,
                  [&] { return devices_to_json(store.devices); }, failures);
}

// Writes the settings as they are in memory. On failure they stay dirty,
// so that every later save tries them again; returns the failure's text.
std::optional<std::string> write_config(Store& store) {
    auto written = write_stored_file(store, CONFIG_FILE, config_to_json(store.config));
    store.config_dirty = !written;
    if (written) {
        save_failure(store, StoredFile::Config).clear();
        return std::nullopt;
    }
    save_failure(store, StoredFile::Config) = written.error();
    return fmt::format("Couldn't save settings: {}", written.error());
}

// Settings whose last write failed are tried again with every save.
void retry_config(Store& store, std::vector<std::string>& failures) {
    if (!store.config_dirty || !may_write(store, StoredFile::Config, CONFIG_FILE, failures)) return;
    if (auto failure = write_config(store)) failures.push_back(std::move(*failure));
}

// Writes the keys of `generation` unless a later generation is on disk: the
// flush thread's copy may be written after the shutdown's save of newer keys.
Result<void> write_keys_file(const std::filesystem::path& data_dir, const PurgedKeySet& keys,
                             std::optional<int64_t> horizon_us, uint64_t generation, PurgedFileWrites& writes) {
    std::lock_guard lock(writes.mu);
    if (writes.written && writes.generation > generation) return ok_result();
    if (data_dir.empty()) return fail(os_error_text(ENOENT));
    auto written = safe_write(data_dir / PURGED_FILE, record_keys_to_json(keys, horizon_us));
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

// Records the outcome of writing the keys of `generation`; returns whether
// the keys on disk are now the Store's present ones.
bool note_keys_outcome(Store& store, uint64_t generation, std::optional<int64_t> horizon_us,
                       const Result<void>& written, std::vector<std::string>& failures) {
    if (!written) {
        save_failure(store, StoredFile::Purged) = written.error();
        failures.push_back(fmt::format("Error writing {}: {}", PURGED_FILE, written.error()));
        return false;
    }
    save_failure(store, StoredFile::Purged).clear();
    store.key_horizon.saved_us = horizon_us;
    if (auto hook = saved_file_hook.load()) hook(PURGED_FILE);
    // Their keys are on disk: the times file may let the purged times go.
    if (!store.purged_unsaved.empty() && generation >= store.purged_unsaved_generation) {
        store.purged_unsaved.clear();
        store.records_dirty = true;
    }
    // Changed meanwhile: the next pass writes the newer keys first.
    if (store.purged_generation != generation) return false;
    store.purged_dirty = false;
    return true;
}

bool save_purged_keys(Store& store, std::vector<std::string>& failures) {
    if (!store.purged_dirty) return true;
    if (!may_write(store, StoredFile::Purged, PURGED_FILE, failures)) return false;
    auto written = write_keys_file(store.data_dir, store.record_keys.purged(), store.key_horizon.latest_us,
                                   store.purged_generation, purged_writes(store));
    return note_keys_outcome(store, store.purged_generation, store.key_horizon.latest_us, written, failures);
}

}  // namespace

bool data_folder_replaced(Store& store) {
    if (!store.data_dir_identity || folder_identity(store.data_dir) == store.data_dir_identity) return false;
    // Whatever is at the path now is not this copy's to write: another copy
    // may run on it, or it is a backup put back.
    store.data_dir_identity.reset();
    store.data_dir_lost = true;
    store.data_dir_lost_unhandled = true;
    store.write_protected.fill(true);
    // The window says at once that times are no longer saved, not only at
    // the next time that is not.
    save_failure(store, StoredFile::Records) = FOLDER_LOST;
    store.messages.push_back(fmt::format(
        "The data folder {} was removed or replaced while Talven App ran: nothing more is saved in it",
        store.data_dir.string()));
    return true;
}

bool take_data_folder_lost(Store& store) { return store.data_dir_lost_unhandled.exchange(false); }

void save_config(Store& store, Config config) {
    store.config = std::move(config);
    (void)data_folder_replaced(store);
    // A file that may not be written now is tried again by the next save.
    store.config_dirty = true;
    if (is_write_protected(store, StoredFile::Config)) return;
    if (auto failure = write_config(store)) store.messages.push_back(std::move(*failure));
}

// The timers' positions refer to the times: the times go to disk first, and
// a position is written only once the times it follows are there. Otherwise
// a crash between the two files leaves a position ahead of the stored times,
// and the records in between are never asked for again. The purge's keys go
// first of all; while they cannot be written, the times file keeps the
// times the purge removed (Store::purged_unsaved), so the times and the
// positions are saved all the same.
std::vector<std::string> save_dirty(Store& store) {
    std::vector<std::string> failures;
    (void)data_folder_replaced(store);
    (void)save_purged_keys(store, failures);
    save_lists(store, failures);
    retry_config(store, failures);
    return failures;
}

std::vector<std::string> save_dirty_lists(Store& store) {
    std::vector<std::string> failures;
    (void)data_folder_replaced(store);
    save_lists(store, failures);
    retry_config(store, failures);
    return failures;
}

std::optional<PurgedKeysCopy> copy_dirty_purged_keys(const Store& store) {
    if (!store.purged_dirty || is_write_protected(store, StoredFile::Purged)) return std::nullopt;
    PurgedKeysCopy copy{store.data_dir, store.record_keys.purged(), store.key_horizon.latest_us,
                        store.purged_generation, store.purged_writes};
    if (!copy.writes) return std::nullopt;  // a moved-from Store: save_dirty's own path
    return copy;
}

Result<void> write_purged_keys(const PurgedKeysCopy& copy) {
    return write_keys_file(copy.data_dir, copy.keys, copy.horizon_us, copy.generation, *copy.writes);
}

bool note_purged_keys_written(Store& store, const PurgedKeysCopy& copy, const Result<void>& written,
                              std::vector<std::string>& failures) {
    return note_keys_outcome(store, copy.generation, copy.horizon_us, written, failures);
}

std::string why_not_saved(const Store& store) {
    // The times hold back the timers' positions; the purge's keys hold back
    // neither. A file left unwritten by a lost folder or a protection has
    // that in save_failure too (may_write).
    for (StoredFile file : {StoredFile::Records, StoredFile::Devices}) {
        const std::string& failure = store.save_failure[static_cast<size_t>(file)];
        if (!failure.empty()) return failure;
    }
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
