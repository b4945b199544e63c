// A Shell without a desktop, for headless runs (benchmarks, fuzzing): events
// are dropped and every window, clipboard and link call succeeds doing
// nothing.
#pragma once

#include "shell/shell.h"

namespace talven {

class NullShell final : public Shell {
public:
    Result<void> emit(const std::string&, std::string) override { return {}; }
    bool has_main_window() override { return true; }
    Result<void> set_theme(WindowTheme) override { return {}; }
    Result<void> set_keep_above(bool) override { return {}; }
    Result<void> close_main_window() override { return {}; }
    Result<void> write_clipboard(const std::string&) override { return {}; }
    Result<void> open_link(const std::string&) override { return {}; }
};

}  // namespace talven
