// What a command body receives besides its argument record: the application
// handle and the registered AppState, valid for the duration of the call.
#pragma once

#include <memory>
#include <optional>
#include <string_view>

#include "shell/app.h"
#include "shell/app_state.h"
#include "shell/command_args.h"
#include "shell/responder.h"

namespace talven {

struct CommandContext {
    App& app;
    std::shared_ptr<AppState> state;  // never null in a body
    std::string_view command;         // the command's own name (static storage)
};

// Immediate bodies run on the main thread; task bodies on a runtime worker;
// blocking bodies (the jobs of the "task with blocking job" commands) on a
// blocking-pool thread. All have this form.
template <class Args>
using CommandBody = CommandResult (*)(const CommandContext&, const Args&);
// What a blocking command may answer on its task, before any job: nothing
// (nullopt) hands the call to the job. It must not block.
template <class Args>
using CommandShortcut = std::optional<CommandResult> (*)(const CommandContext&, const Args&);

}  // namespace talven
