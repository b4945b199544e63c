// Building and releasing the Engine, its Link, change notification, the clock.
#include "engine/engine.h"

#include <fmt/format.h>

#include "engine/received_lines.h"

namespace talven {

std::shared_ptr<Engine> make_engine(EngineParts parts) {
    auto engine = std::make_shared<Engine>();
    engine->store = std::move(parts.store);
    engine->logger = std::move(parts.logger);
    engine->port_opener = std::move(parts.port_opener);
    engine->upload_agent = std::move(parts.upload_agent);
    engine->clock = parts.clock ? std::move(parts.clock) : system_clock();
    engine->zone = parts.zone ? std::move(parts.zone) : Zone::local();
    engine->hosts = std::move(parts.hosts);
    engine->run.upload_batch = 100;
    return engine;
}

// Runs on whichever thread drops the last reference, possibly "flush" or
// "poll": nothing here joins a thread, and nothing is logged.
Engine::~Engine() {
    // The Store's own end saves what is dirty, once; a failure has nowhere
    // to be reported now.
    { Store released = std::move(store); }
    { RunState released = std::move(run); }
    logger.reset();
    port_opener.reset();
    daemon.reset();  // a poll thread still running holds its own reference
    modem_link.reset();
    upload_agent.reset();
    notifier.reset();
    // A worker still waiting finds the Engine gone at once.
    shutdown_signal->raise();
}

void log_failure_once(Engine& engine, const char* failure_text, const char* what) {
    if (!engine.logger) return;
    try {
        engine.logger->log_once(LogLevel::Error, what ? fmt::format("{}: {}", failure_text, what) : failure_text);
    } catch (...) {
        // Out of memory for the text: nothing more can be said.
    }
}

void request_shutdown(Engine& engine) {
    std::lock_guard lock(engine.workers_mu);
    engine.shutdown_requested.store(true);
    engine.shutdown_signal->raise();
}

std::shared_ptr<StopSignal> Engine::shutdown_signal_now() {
    std::lock_guard lock(workers_mu);
    return shutdown_signal;
}

bool Engine::worker_should_end(EngineWorker worker) {
    std::lock_guard lock(workers_mu);
    if (!shutdown_requested.load()) return false;
    worker_running[static_cast<size_t>(worker)] = false;
    return true;
}

void notify_changed(Engine& engine) {
    stop_if_data_folder_lost(engine);
    engine.revision.fetch_add(1, std::memory_order_seq_cst);
    std::lock_guard lock(engine.notifier_mu);
    if (engine.notifier && *engine.notifier) (*engine.notifier)(UiEvent{UiChanged{}});
}

void set_notifier(Engine& engine, ChangeNotifier notifier) {
    ChangeNotifier old;
    {
        std::lock_guard lock(engine.notifier_mu);
        old = std::exchange(engine.notifier, std::move(notifier));
    }
    // `old` is released outside the lock: its callable may own anything.
}

Config get_config(Engine& engine) {
    std::lock_guard lock(engine.store_mu);
    return clone_config(engine.store.config);
}

IoResult<std::shared_ptr<Link>> open_link(const std::shared_ptr<Engine>& engine, const std::string& port_name) {
    std::weak_ptr<Engine> weak = engine;
    return open_link(engine->port_opener, port_name, [weak](std::string_view line) {
        if (auto e = weak.lock()) {
            const JoinedByStop joined;
            e->last_line_ms.store(now_ms(*e));
            handle_line(*e, line);
        }
    });
}

int64_t now_ms(const Engine& engine) { return engine.clock->now_ms(); }
int64_t now_us(const Engine& engine) { return engine.clock->now_us(); }

}  // namespace talven
