// The command dispatcher: the one table of the page's 27 commands (name,
// argument record, immediate or task, body) and the entry that answers a
// call.
//
// dispatch: for a name not in the table (names compared byte for byte) the
// call is answered with the shell's "no command" text. Immediate commands
// take the AppState, read their arguments and run their body on the calling
// thread (the main thread) before dispatch returns. Task commands move the
// call into a runtime task, which does the same there; the blocking ones run
// their body as a job of the blocking pool (a throwing job answers "blocking
// task panicked"). Every call is answered exactly once (see Responder).
//
// Threads: dispatch is called on the main thread; answers come from the
// main thread (immediate), a worker (task) or a pool thread (blocking).
#pragma once

#include <array>
#include <string_view>

#include <nlohmann/json.hpp>

#include "shell/app.h"
#include "shell/responder.h"

namespace talven {

enum class CommandKind { Immediate, Task, Blocking };

struct CommandEntry {
    std::string_view name;
    CommandKind kind;
    // Reads the arguments and runs the body (on the thread its kind says).
    void (*run)(App& app, const CommandEntry& entry, const nlohmann::json& args, const Responder& responder);
};

inline constexpr size_t COMMAND_COUNT = 27;

const std::array<CommandEntry, COMMAND_COUNT>& command_table();
// The row of `name`, or null.
const CommandEntry* find_command(std::string_view name);

void dispatch(App& app, std::string_view name, nlohmann::json args, Responder responder);
// Runs one row as dispatch does once the name has matched.
void run_entry(App& app, const CommandEntry& entry, nlohmann::json args, Responder responder);

}  // namespace talven
