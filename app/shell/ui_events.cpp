/*
 * Carries Engine changes and log entries to the page by two routes. A change only raises a shared
 * flag, which the loop on its own thread lowers again when it sends one event for however many
 * changes came before. A log entry skips the flag and is turned into JSON and emitted on the
 * calling thread.
 */
#include "shell/ui_events.h"

#include <pthread.h>

#include "shell/log_entry_json.h"

namespace talven {

UiEventSink::UiEventSink(std::shared_ptr<Shell> shell, std::shared_ptr<std::atomic<bool>> changed_flag)
    : shell_(std::move(shell)), changed_flag_(std::move(changed_flag)) {}

void UiEventSink::operator()(const UiEvent& event) const noexcept {
    if (std::holds_alternative<UiChanged>(event)) {
        // Only the step from false to true wakes the waiter; later changes find the flag already
        // up and cost one exchange.
        if (!changed_flag_->exchange(true)) changed_flag_->notify_all();
        return;
    }
    // The operator is noexcept, so an exception leaving it would terminate the process.
    try {
        std::string json;
        serialize_log_entry(std::get<UiLog>(event).entry, json);
        (void)shell_->emit("log", std::move(json));  // a failed send is dropped
    } catch (...) {
        // Out of memory or a failing shell: the entry stays in the log.
    }
}

void install_ui_event_sink(Engine& engine, std::shared_ptr<UiEventSink> sink) {
    engine.logger->set_listener([sink](const LogEntry& entry) { (*sink)(UiLog{entry}); });
    set_notifier(engine, std::make_shared<std::function<void(const UiEvent&)>>(
                             [sink](const UiEvent& event) { (*sink)(event); }));
}

bool emit_changed_once(Shell& shell, std::atomic<bool>& changed_flag) {
    // The flag is lowered before the send, so a change that arrives during the send raises it
    // again and gets an event of its own.
    if (!changed_flag.exchange(false)) return false;
    try {
        (void)shell.emit("changed", "null");
    } catch (...) {
    }
    return true;
}

SleepPeriod::SleepPeriod(std::shared_ptr<std::atomic<bool>> changed_flag, std::chrono::nanoseconds span)
    : changed_flag_(std::move(changed_flag)), span_(span), start_(std::chrono::steady_clock::now()) {}

bool SleepPeriod::wait() {
    changed_flag_->wait(false);  // stop() sets the flag to end this too
    std::unique_lock lock(mu_);
    if (stopped_) return false;
    const auto now = std::chrono::steady_clock::now();
    // Rounds up to the next grid point after now: with a span of 100 ms and a change seen 250 ms
    // after the start, 250 / 100 gives 2, plus 1 makes 3, so the period ends at 300 ms. At exactly
    // 200 ms it is also 300.
    const auto end = start_ + ((now - start_) / span_ + 1) * span_;
    return !cv_.wait_until(lock, end, [this] { return stopped_; });
}

void SleepPeriod::stop() {
    {
        std::lock_guard lock(mu_);
        stopped_ = true;
    }
    cv_.notify_all();
    changed_flag_->store(true);
    changed_flag_->notify_all();
}

void emit_changed_loop(Shell& shell, std::atomic<bool>& changed_flag, Period& period) {
    while (period.wait()) emit_changed_once(shell, changed_flag);
}

UiEventsThread::UiEventsThread(std::shared_ptr<Shell> shell, std::shared_ptr<std::atomic<bool>> changed_flag,
                               std::shared_ptr<Period> period)
    : shell_(std::move(shell)), changed_flag_(std::move(changed_flag)), period_(std::move(period)) {
    if (!period_) period_ = std::make_shared<SleepPeriod>(changed_flag_);
    thread_ = std::thread([shell = shell_, flag = changed_flag_, period = period_] {
        pthread_setname_np(pthread_self(), "ui-events");
        try {
            emit_changed_loop(*shell, *flag, *period);
        } catch (...) {
        }
    });
}

UiEventsThread::~UiEventsThread() {
    period_->stop();
    if (thread_.joinable()) thread_.join();
}

}  // namespace talven
