/*
 * Starts a thread whose name and body travel in one heap block. The creator owns that block until
 * pthread_create succeeds; from then on the new thread does, and frees it when its body ends or
 * throws.
 */
#include "gtk/detached_thread.h"

#include <cstring>
#include <memory>
#include <string>

#include <pthread.h>

namespace talven::gtk {

namespace {

struct Start {
    std::string name;
    std::function<void()> body;
};

void* thread_main(void* arg) {
    std::unique_ptr<Start> start(static_cast<Start*>(arg));
    if (!start->name.empty()) pthread_setname_np(pthread_self(), start->name.c_str());
    try {
        start->body();
    } catch (...) {
    }
    return nullptr;
}

}  // namespace

Result<void> spawn_detached(const char* name, size_t stack_size, std::function<void()> body) {
    auto* start = new Start{name ? name : "", std::move(body)};
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, stack_size);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, thread_main, start);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        // No thread took the block over, so it is still ours to free.
        delete start;
        return fail(std::strerror(rc));
    }
    return {};
}

}  // namespace talven::gtk
