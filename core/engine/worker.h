// The one loop of the Engine's background threads "flush" and "upload":
// wait, take the Engine, run one pass, let the Engine go, and again, until
// the Engine is gone or shut down.
//
// Threads: run_worker is the whole body of such a thread. Between passes it
// holds only the Engine's clock and shutdown signal, never the Engine, and a
// wait ends at once when the signal is raised. An exception that leaves a
// pass is logged (once per kind of failure) and the next pass follows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "engine/engine.h"

namespace talven {

struct Worker {
    const char* thread_name;   // at most 15 bytes
    const char* failure_text;  // "{failure_text}: {what}" is logged when a pass throws
    int64_t first_wait_ms;     // before the first pass
    int64_t retry_wait_ms;     // after a pass that threw
    std::function<int64_t(Engine&)> pass;  // returns the wait before the next pass
    EngineWorker kind;                     // which one, for undo_shutdown's count
};

void run_worker(std::weak_ptr<Engine> engine, const Worker& worker);

}  // namespace talven
