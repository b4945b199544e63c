// Writing the stored files, and the Store's own end.
#include "store/store_files.h"

#include <atomic>
#include <cerrno>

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

// Writes one list file when its flag is set, clearing the flag only once the
// file has been replaced. A protected file is left alone and stays dirty.
// Returns false when the write failed.
template <class List, class ToJson>
bool save_list(Store& store, StoredFile which, bool& dirty, const char* name, const List& list, ToJson to_json,
               std::vector<std::string>& failures) {
    if (!dirty || is_write_protected(store, which)) return true;
    auto written = write_stored_file(store, name, to_json(list));
    if (!written) {
        failures.push_back(fmt::format("Error writing {}: {}", name, written.error()));
        return false;
    }
    dirty = false;
    if (auto hook = saved_file_hook.load()) hook(name);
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
    auto written = write_stored_file(store, CONFIG_FILE, config_to_json(store.config));
    if (!written) store.messages.push_back(fmt::format("Couldn't save settings: {}", written.error()));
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
    if (save_list(store, StoredFile::Purged, store.purged_dirty, PURGED_FILE, store.purged_keys, record_keys_to_json,
                  failures) &&
        save_list(store, StoredFile::Records, store.records_dirty, RECORDS_FILE, store.records, records_to_json, failures))
        save_list(store, StoredFile::Devices, store.devices_dirty, DEVICES_FILE, store.devices, devices_to_json, failures);
    return failures;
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
