// An in-memory Shell for tests: records every event, window call, clipboard
// write and opened link; each window or desktop call can be made to fail.
// Events are only recorded (as a main loop would queue them), so emit never
// waits. Thread-safe.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "shell/shell.h"

namespace talven::testing {

struct ShellEvent {
    std::string name;
    std::string payload;  // the JSON text
};

class FakeShell final : public Shell {
public:
    Result<void> emit(const std::string& name, std::string payload_json) override;
    bool has_main_window() override;
    Result<void> set_theme(WindowTheme theme) override;
    Result<void> set_keep_above(bool on) override;
    Result<void> close_main_window() override;
    bool keeps_above() override;
    Result<void> write_clipboard(const std::string& text) override;
    Result<void> open_link(const std::string& url) override;

    // Set-up (before or between calls).
    void set_main_window(bool present);
    // A desktop without keep-above (as Wayland).
    void set_keeps_above(bool honoured);
    void fail_window_with(std::optional<std::string> text);
    void fail_clipboard_with(std::optional<std::string> text);
    void fail_open_with(std::optional<std::string> text);
    // Hand links to the real desktop opener (open_with_desktop) as well.
    void use_desktop_opener(bool on);

    std::vector<ShellEvent> events() const;
    void clear_events();
    std::vector<ShellEvent> events_named(const std::string& name) const;
    // Waits until `count` events of that name arrived; false on time-out.
    bool wait_for_events(const std::string& name, size_t count,
                         std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    std::optional<WindowTheme> theme() const;
    std::optional<bool> keep_above() const;
    // How many times the window was closed through close_main_window.
    int closes() const;
    std::vector<std::string> clipboard_writes() const;
    std::vector<std::string> opened_links() const;

private:
    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<ShellEvent> events_;
    bool main_window_ = true;
    bool keeps_above_ = true;
    std::optional<std::string> window_error_;
    std::optional<std::string> clipboard_error_;
    std::optional<std::string> open_error_;
    bool desktop_opener_ = false;
    std::optional<WindowTheme> theme_;
    std::optional<bool> keep_above_;
    int closes_ = 0;
    std::vector<std::string> clipboard_;
    std::vector<std::string> links_;
};

}  // namespace talven::testing
