// The "flush" thread: saving the changed stored files and logging the
// Store's queued messages.
#include "engine/flush_worker.h"

#include <algorithm>
#include <array>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "engine/engine_control.h"
#include "engine/worker.h"
#include "store/store_files.h"

namespace talven {

int64_t flush_pass(Engine& engine) {
    std::vector<std::string> texts;
    bool save_state_changed = false;
    try {
        std::optional<PurgedKeysCopy> keys;
        std::array<std::string, 4> failures_before;
        {
            std::lock_guard lock(engine.store_mu);
            failures_before = engine.store.save_failure;
            // Before the keys are copied: a replaced folder gets nothing.
            (void)data_folder_replaced(engine.store);
            texts = std::move(engine.store.messages);
            engine.store.messages.clear();
            keys = copy_dirty_purged_keys(engine.store);
        }
        // The purged keys are written with the store lock released (see
        // copy_dirty_purged_keys); the rest is saved after them.
        const Result<void> written = keys ? write_purged_keys(*keys) : ok_result();
        std::lock_guard lock(engine.store_mu);
        Store& store = engine.store;
        std::vector<std::string> failures;
        if (keys) (void)note_purged_keys_written(store, *keys, written, failures);
        if (store.devices_dirty || store.records_dirty || store.purged_dirty || store.config_dirty) {
            for (auto& failure : keys ? save_dirty_lists(store) : save_dirty(store)) failures.push_back(std::move(failure));
        }
        // A failure that repeats pass after pass is logged once, and again
        // only after a pass without it; the settings' own change may have
        // queued the same text this pass.
        for (auto& failure : failures) {
            const auto& logged = engine.save_failures_logged;
            if (std::find(logged.begin(), logged.end(), failure) == logged.end() &&
                std::find(texts.begin(), texts.end(), failure) == texts.end())
                texts.push_back(failure);
        }
        engine.save_failures_logged = std::move(failures);
        save_state_changed = failures_before != store.save_failure;
    } catch (const std::exception& e) {
        // Out of memory while building a file: report it and try again on
        // the next pass rather than end the thread.
        texts.push_back(e.what());
    }
    // Logged after the store lock is released.
    for (auto& text : texts) log_to(engine.logger, LogLevel::Error, std::move(text));
    // Whichever save found the folder replaced since the last pass, this
    // pass's or another's (one on a thread that could not stop for it), it is
    // acted on here at the latest.
    const bool stopped = stop_for_replaced_folder(engine);
    // The window says whether saving works: a failure that began or ended
    // is drawn at once.
    if (!stopped && save_state_changed) notify_changed(engine);
    return PERSIST_INTERVAL_MS;
}

void persist_worker(std::weak_ptr<Engine> engine) {
    run_worker(std::move(engine), Worker{"flush", "Saving failed", PERSIST_INTERVAL_MS, PERSIST_INTERVAL_MS, flush_pass,
                                         EngineWorker::Flush});
}

}  // namespace talven
