// Writing the stored files, the "flush" thread and the Store's own end.
#include "store/store_files.h"

#include <cerrno>
#include <exception>

#include <fmt/format.h>

#include "engine/engine.h"
#include "platform/safe_write.h"
#include "platform/port.h"
#include "store/store_json.h"

namespace talven {

namespace {

constexpr int64_t PERSIST_INTERVAL_MS = 1000;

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
template <class List, class ToJson>
void save_list(Store& store, StoredFile which, bool& dirty, const char* name, const List& list, ToJson to_json,
               std::vector<std::string>& failures) {
    if (!dirty || is_write_protected(store, which)) return;
    auto written = write_stored_file(store, name, to_json(list));
    if (written) dirty = false;
    else failures.push_back(fmt::format("Error writing {}: {}", name, written.error()));
}

}  // namespace

void save_config(Store& store, Config config) {
    store.config = std::move(config);
    if (is_write_protected(store, StoredFile::Config)) return;
    auto written = write_stored_file(store, CONFIG_FILE, config_to_json(store.config));
    if (!written) store.messages.push_back(fmt::format("Couldn't save settings: {}", written.error()));
}

std::vector<std::string> save_dirty(Store& store) {
    std::vector<std::string> failures;
    save_list(store, StoredFile::Devices, store.devices_dirty, DEVICES_FILE, store.devices, devices_to_json, failures);
    save_list(store, StoredFile::Records, store.records_dirty, RECORDS_FILE, store.records, records_to_json, failures);
    return failures;
}

namespace {

// One pass of "flush": returns false when the thread is to end.
bool persist_pass(const std::weak_ptr<Engine>& weak) {
    auto engine = weak.lock();
    if (!engine || engine->shutdown_requested.load()) return false;

    std::vector<std::string> texts;
    try {
        std::lock_guard lock(engine->store_mu);
        Store& store = engine->store;
        texts = std::move(store.messages);
        store.messages.clear();
        if (store.devices_dirty || store.records_dirty) {
            for (auto& failure : save_dirty(store)) texts.push_back(std::move(failure));
        }
    } catch (const std::exception& e) {
        // Out of memory while building a file: report it and try again on
        // the next pass rather than end the thread.
        texts.push_back(e.what());
    }
    // Logged after the store lock is released.
    if (engine->logger) {
        for (auto& text : texts) engine->logger->error(std::move(text));
    }
    // `engine` goes here; when it was the last reference, the Engine is
    // released on this thread.
    return true;
}

}  // namespace

void persist_worker(std::weak_ptr<Engine> weak) {
    std::shared_ptr<Clock> clock;
    {
        auto engine = weak.lock();
        if (!engine) return;
        clock = engine->clock ? engine->clock : system_clock();
    }
    for (;;) {
        // Only the clock is held while sleeping, never the Engine.
        clock->sleep_ms(PERSIST_INTERVAL_MS);
        try {
            if (!persist_pass(weak)) return;
        } catch (...) {
            // Nothing may end this thread but the Engine's end or shutdown.
        }
    }
}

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

Store::Store(Store&& other) noexcept
    : data_dir(std::move(other.data_dir)),
      devices(std::move(other.devices)),
      records(std::move(other.records)),
      config(std::move(other.config)),
      record_keys(std::move(other.record_keys)),
      record_index(std::move(other.record_index)),
      messages(std::move(other.messages)),
      devices_dirty(other.devices_dirty),
      records_dirty(other.records_dirty),
      write_protected(other.write_protected),
      owns_data_(other.owns_data_) {
    other.owns_data_ = false;
    other.devices_dirty = false;
    other.records_dirty = false;
    other.record_index = RecordIndex{};
}

Store& Store::operator=(Store&& other) noexcept {
    if (this == &other) return *this;
    // The store being replaced ends here, so it saves first.
    drop_store(*this);
    data_dir = std::move(other.data_dir);
    devices = std::move(other.devices);
    records = std::move(other.records);
    config = std::move(other.config);
    record_keys = std::move(other.record_keys);
    record_index = std::move(other.record_index);
    messages = std::move(other.messages);
    devices_dirty = other.devices_dirty;
    records_dirty = other.records_dirty;
    write_protected = other.write_protected;
    owns_data_ = other.owns_data_;
    other.owns_data_ = false;
    other.devices_dirty = false;
    other.records_dirty = false;
    other.record_index = RecordIndex{};
    return *this;
}

Store::~Store() { drop_store(*this); }

}  // namespace talven
