// The Store's moves and the operations that keep its parts in step.
#include "store/store.h"

namespace talven {

// Carries over each field by hand, so a field added to Store must be added here too or a move
// loses it.
void Store::take(Store& other) noexcept {
    data_dir = std::move(other.data_dir);
    data_dir_identity = other.data_dir_identity;
    data_dir_lost = other.data_dir_lost;
    // An atomic can be neither copied nor moved, so its value is loaded and stored.
    data_dir_lost_unhandled.store(other.data_dir_lost_unhandled.load());
    devices = std::move(other.devices);
    records = std::move(other.records);
    config = std::move(other.config);
    record_keys = std::move(other.record_keys);
    key_horizon = other.key_horizon;
    record_index = std::move(other.record_index);
    record_order = std::move(other.record_order);
    messages = std::move(other.messages);
    devices_dirty = other.devices_dirty;
    records_dirty = other.records_dirty;
    purged_dirty = other.purged_dirty;
    purged_generation = other.purged_generation;
    purged_writes = std::move(other.purged_writes);
    write_protected = other.write_protected;
    save_failure = std::move(other.save_failure);
    purged_unsaved = std::move(other.purged_unsaved);
    purged_unsaved_generation = other.purged_unsaved_generation;
    config_dirty = other.config_dirty;
    unsaved_times = std::move(other.unsaved_times);
    // Copied rather than set to true: a Store taken from one already moved from saves nothing
    // either.
    owns_data_ = other.owns_data_;
    // The moved-from Store saves nothing when it ends.
    other.owns_data_ = false;
    other.devices_dirty = false;
    other.records_dirty = false;
    other.purged_dirty = false;
    other.config_dirty = false;
    other.record_index = RecordIndex{};
    // Moving leaves plain members such as next_seq_ and totals_ at their old values, so a fresh
    // index replaces it to match the emptied list.
    other.record_order = RecordOrderIndex{};
}

Store::Store(Store&& other) noexcept { take(other); }

Store& Store::operator=(Store&& other) noexcept {
    // Without this, a self-assignment would drop the Store and then reset its own indexes and
    // flags.
    if (this == &other) return *this;
    // The store being replaced ends here, so it saves first.
    drop_store(*this);
    // Also brings back owns_data_, which drop_store has just cleared, so that this Store saves
    // again at its own end.
    take(other);
    return *this;
}

Store::~Store() { drop_store(*this); }

// The pointer goes into the devices vector and may dangle once add_device appends.
Device* find_device(Store& store, uint32_t n) {
    for (Device& d : store.devices) {
        if (d.deviceNum == n) return &d;
    }
    return nullptr;
}

void add_device(Store& store, Device device) {
    if (Device* existing = find_device(store, device.deviceNum))
        *existing = std::move(device);
    else
        store.devices.push_back(std::move(device));
    store.devices_dirty = true;
}

bool add_record(Store& store, Record record) {
    // A true result means the key was already held; otherwise this same call has stored it.
    if (store.record_keys.insert_record_key(record_key(record))) return false;
    RecordIndex& index = store.record_index;
    // Taken before the append: with 10 covered and 10 records the index is kept and then covers
    // 11. After the append the sizes would differ.
    const bool keep_index = index.valid && index.covered == store.records.size();
    store.records.push_back(std::move(record));
    store.record_order.appended(store.records);
    if (keep_index) {
        index_record(index, store.records, store.records.size() - 1);
        index.covered = store.records.size();
    } else {
        // Left stale here; find_last_acquired rebuilds it at the next lookup.
        index.valid = false;
    }
    record_changed(store, store.records.back());
    return true;
}

void set_record_status(Store& store, Record& record, RecordStatus status) {
    if (record.status == status) return;
    // The order index writes the new status into the record itself, so it must be called while the
    // old one is still there.
    store.record_order.set_status(record, status);
    record_changed(store, record);
}

// Flag and key go together: save_list clears both once the times file is written.
void record_changed(Store& store, const Record& record) {
    store.unsaved_times.insert_record_key(record_key(record));
    store.records_dirty = true;
}

void note_last_record(Store& store, uint32_t n, uint32_t r, const std::string& time, int64_t now_ms) {
    Device* d = find_device(store, n);
    if (!d) return;
    // Set as given, even when r is below the stored position; an unknown timer is ignored, not
    // created.
    d->lastRecord = r;
    d->lastTime = time;
    d->lastDay = rfc3339_utc_ms(now_ms);
    store.devices_dirty = true;
}

void set_sync_time(Store& store, uint32_t n, std::string text, int64_t now_ms) {
    Device* d = find_device(store, n);
    if (!d) return;
    d->syncTime = std::move(text);
    d->syncAt = now_ms;
    store.devices_dirty = true;
}

Device device_view(const Device& device) { return device; }

void rebuild_record_keys(Store& store) {
    RecordKeySet keys(store.records.size());
    // The purged keys move over first, because the assignment at the end replaces the whole set
    // and they cannot be derived from the records.
    keys.purged() = std::move(store.record_keys.purged());
    for (const Record& r : store.records) keys.insert_record_key(record_key(r));
    store.record_keys = std::move(keys);
}

// The pointer returned goes into Store::records and holds only until that list next changes.
const Record* find_last_acquired(Store& store, uint32_t n, uint32_t r) {
    RecordIndex& index = store.record_index;
    if (!index.valid || index.covered != store.records.size()) rebuild_record_index(index, store.records);
    auto it = index.last_acquired.find(record_index_key(n, r));
    if (it == index.last_acquired.end()) return nullptr;
    const Record* found = &store.records[it->second];
    // The size check above misses a list replaced by one of equal length, so the record found is
    // compared with what was asked for.
    if (found->deviceNum == n && found->recordNum == r) return found;
    // Records were replaced without invalidating the index.
    rebuild_record_index(index, store.records);
    it = index.last_acquired.find(record_index_key(n, r));
    return it == index.last_acquired.end() ? nullptr : &store.records[it->second];
}

// The index maps to positions, which shift when records go. The record order index is not touched
// here; it follows removals through its own erase_if.
void invalidate_record_index(Store& store) {
    store.record_index.valid = false;
    store.record_index.last_acquired.clear();
}

}  // namespace talven
