// The loop of "flush" and "upload", and the logging of a failed pass.
#include "engine/worker.h"

#include <pthread.h>

namespace talven {

void run_worker(std::weak_ptr<Engine> weak, const Worker& worker) {
    pthread_setname_np(pthread_self(), worker.thread_name);
    std::shared_ptr<Clock> clock;
    std::shared_ptr<StopSignal> stop;
    {
        auto engine = weak.lock();
        if (!engine) return;
        clock = engine->clock ? engine->clock : system_clock();
        stop = engine->shutdown_signal_now();
    }
    int64_t wait_ms = worker.first_wait_ms;
    for (;;) {
        if (wait_ms > 0) clock->wait_ms(wait_ms, *stop);
        auto engine = weak.lock();
        if (!engine || engine->worker_should_end(worker.kind)) return;
        // A shutdown that was taken back left a fresh signal.
        stop = engine->shutdown_signal_now();
        wait_ms = worker.retry_wait_ms;
        run_logging_failure(*engine, worker.failure_text, [&] { wait_ms = worker.pass(*engine); });
        // `engine` goes here; when it was the last reference, the Engine is
        // released on this thread.
    }
}

}  // namespace talven
