// The "flush" thread: about once a second it writes the stored files that
// changed and logs the messages the Store queued (save failures, files set
// aside at load).
//
// Threads: persist_worker is the body of "flush", run by run_worker: it holds
// the Engine only weakly between passes, and its wait ends at once on
// shutdown. A pass takes store_mu once and logs after releasing it.
#pragma once

#include <cstdint>
#include <memory>

#include "engine/engine.h"

namespace talven {

inline constexpr int64_t PERSIST_INTERVAL_MS = 1000;

// Body of the thread "flush": saves once a second, logs queued messages;
// returns when the Engine is gone or shut down.
void persist_worker(std::weak_ptr<Engine> engine);
// One pass on the calling thread; returns the wait before the next.
int64_t flush_pass(Engine& engine);

}  // namespace talven
