// Events to the page: the UI event sink that the Engine's change notifier
// and the Logger's listener call, and the thread "ui-events" that turns the
// changes of one period into at most one "changed" event.
//
// The sink runs on whatever thread changed state or logged (main, runtime
// workers and pool, "poll", "serial-read …", "upload", "flush", "oauth"),
// under the notifier's or the listener's lock: it never logs, never
// notifies, never throws and never waits for the window. Changed only sets
// changed_flag; Log writes the entry's JSON and hands it to Shell::emit,
// which queues it for the main loop.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/ui_event.h"
#include "engine/engine.h"
#include "shell/shell.h"

namespace talven {

inline constexpr std::chrono::milliseconds CHANGED_POLL_INTERVAL{100};

class UiEventSink {
public:
    UiEventSink(std::shared_ptr<Shell> shell, std::shared_ptr<std::atomic<bool>> changed_flag);
    void operator()(const UiEvent& event) const noexcept;

private:
    std::shared_ptr<Shell> shell_;
    std::shared_ptr<std::atomic<bool>> changed_flag_;
};

// Installs the sink as the Logger's listener, then as the change notifier.
void install_ui_event_sink(Engine& engine, std::shared_ptr<UiEventSink> sink);

// One period's end: takes the flag (setting it false) and sends "changed"
// with the payload null when it was set. True when it sent.
bool emit_changed_once(Shell& shell, std::atomic<bool>& changed_flag);

// What paces "ui-events": wait() returns at the end of each period, or
// false once the loop is to end.
class Period {
public:
    virtual ~Period() = default;
    virtual bool wait() = 0;
    virtual void stop() = 0;
};

// CHANGED_POLL_INTERVAL on the steady clock, its ends on a fixed grid from
// the start; a period in which the flag stays clear does not end, so an
// unchanged Engine costs the thread no wake-ups. A change is still sent at
// the first end of a period after it, as from a plain tick every span.
class SleepPeriod final : public Period {
public:
    explicit SleepPeriod(std::shared_ptr<std::atomic<bool>> changed_flag,
                         std::chrono::nanoseconds span = CHANGED_POLL_INTERVAL);
    bool wait() override;
    void stop() override;

private:
    std::shared_ptr<std::atomic<bool>> changed_flag_;
    std::chrono::nanoseconds span_;
    std::chrono::steady_clock::time_point start_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stopped_ = false;
};

// The body of "ui-events": every period, emit_changed_once; until the
// period ends.
void emit_changed_loop(Shell& shell, std::atomic<bool>& changed_flag, Period& period);

// The thread "ui-events". In the program it runs until the process ends;
// destroying it (tests) stops the period and joins.
class UiEventsThread {
public:
    // Without a period, a SleepPeriod on changed_flag.
    UiEventsThread(std::shared_ptr<Shell> shell, std::shared_ptr<std::atomic<bool>> changed_flag,
                   std::shared_ptr<Period> period = nullptr);
    ~UiEventsThread();
    UiEventsThread(const UiEventsThread&) = delete;
    UiEventsThread& operator=(const UiEventsThread&) = delete;

private:
    std::shared_ptr<Shell> shell_;
    std::shared_ptr<std::atomic<bool>> changed_flag_;
    std::shared_ptr<Period> period_;
    std::thread thread_;
};

}  // namespace talven
