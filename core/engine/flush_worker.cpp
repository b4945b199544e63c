// The "flush" thread: saving the changed stored files and logging the
// Store's queued messages.
#include "engine/flush_worker.h"

#include <exception>
#include <string>
#include <vector>

#include "store/store_files.h"

namespace talven {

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


}  // namespace talven
