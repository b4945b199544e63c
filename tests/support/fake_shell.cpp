/*
 * Answers shell calls from plain members guarded by one mutex, so the program's threads and the
 * test can use the object together. Set-up calls store switches and error texts, the shell calls
 * consult these and then record what was asked, and the readers hand back copies. A stored error
 * stays in force for later calls until it is set to nullopt. Recording an event also wakes threads
 * blocked in wait_for_events.
 */
#include "fake_shell.h"

#include "shell/link_opener.h"

namespace talven::testing {

Result<void> FakeShell::emit(const std::string& name, std::string payload_json) {
    {
        std::lock_guard lock(mu_);
        events_.push_back({name, std::move(payload_json)});
    }
    // Notified after the lock is released, so a woken waiter need not block on the mutex straight
    // away.
    cv_.notify_all();
    return {};
}

bool FakeShell::has_main_window() {
    std::lock_guard lock(mu_);
    return main_window_;
}

Result<void> FakeShell::set_theme(WindowTheme theme) {
    std::lock_guard lock(mu_);
    // The error is looked at before anything is stored, so a refused call leaves theme_ as it was.
    // The same text also fails set_keep_above and close_main_window.
    if (window_error_) return fail(*window_error_);
    theme_ = theme;
    return {};
}

Result<void> FakeShell::set_keep_above(bool on) {
    std::lock_guard lock(mu_);
    if (window_error_) return fail(*window_error_);
    keep_above_ = on;
    return {};
}

Result<void> FakeShell::close_main_window() {
    std::lock_guard lock(mu_);
    if (window_error_) return fail(*window_error_);
    ++closes_;
    return {};
}

int FakeShell::closes() const {
    std::lock_guard lock(mu_);
    return closes_;
}

Result<void> FakeShell::write_clipboard(const std::string& text) {
    std::lock_guard lock(mu_);
    if (clipboard_error_) return fail(*clipboard_error_);
    clipboard_.push_back(text);
    return {};
}

Result<void> FakeShell::open_link(const std::string& url) {
    bool desktop = false;
    {
        std::lock_guard lock(mu_);
        if (open_error_) return fail(*open_error_);
        links_.push_back(url);
        // The switch is copied under the lock and the opener runs after it is released, so a slow
        // desktop call does not block the other methods. The link is already recorded by then,
        // even if the opener fails.
        desktop = desktop_opener_;
    }
    if (desktop) return open_with_desktop(url);
    return {};
}

// Reports the switch from set_keeps_above; set_keep_above does not consult it and records the wish
// either way.
bool FakeShell::keeps_above() {
    std::lock_guard lock(mu_);
    return keeps_above_;
}
void FakeShell::set_keeps_above(bool honoured) {
    std::lock_guard lock(mu_);
    keeps_above_ = honoured;
}
void FakeShell::set_main_window(bool present) {
    std::lock_guard lock(mu_);
    main_window_ = present;
}
void FakeShell::fail_window_with(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    window_error_ = std::move(text);
}
void FakeShell::fail_clipboard_with(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    clipboard_error_ = std::move(text);
}
void FakeShell::fail_open_with(std::optional<std::string> text) {
    std::lock_guard lock(mu_);
    open_error_ = std::move(text);
}
void FakeShell::use_desktop_opener(bool on) {
    std::lock_guard lock(mu_);
    desktop_opener_ = on;
}

std::vector<ShellEvent> FakeShell::events() const {
    std::lock_guard lock(mu_);
    return events_;
}

void FakeShell::clear_events() {
    std::lock_guard lock(mu_);
    events_.clear();
}

std::vector<ShellEvent> FakeShell::events_named(const std::string& name) const {
    std::lock_guard lock(mu_);
    std::vector<ShellEvent> out;
    for (const auto& e : events_) {
        if (e.name == name) out.push_back(e);
    }
    return out;
}

bool FakeShell::wait_for_events(const std::string& name, size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mu_);
    // The predicate recounts the list under the lock, so events recorded before the call count
    // too: with two matching ones present and count 3, one more ends the wait. A clear_events in
    // between starts the count again from zero.
    return cv_.wait_for(lock, timeout, [&] {
        size_t n = 0;
        for (const auto& e : events_) n += e.name == name ? 1 : 0;
        return n >= count;
    });
}

std::optional<WindowTheme> FakeShell::theme() const {
    std::lock_guard lock(mu_);
    return theme_;
}
std::optional<bool> FakeShell::keep_above() const {
    std::lock_guard lock(mu_);
    return keep_above_;
}
std::vector<std::string> FakeShell::clipboard_writes() const {
    std::lock_guard lock(mu_);
    return clipboard_;
}
std::vector<std::string> FakeShell::opened_links() const {
    std::lock_guard lock(mu_);
    return links_;
}

}  // namespace talven::testing
