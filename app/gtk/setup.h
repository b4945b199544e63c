// The set-up of the running program, once, on the main thread, after the
// window "main" exists and before any call of the page is handled: the
// simulator switch, the store and the log, the Engine and
// its threads, the events to the page, the stored window settings, the
// application state, the resume of communication and the update task.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "gtk/data_folder.h"
#include "shell/app.h"

namespace talven::gtk {

// The error is the message for the operator; the program then stops.
// `test_mode`: started with the test flag (the test cloud's hosts apply).
// `program_args`: the program's own arguments after its path, which an
// installed update restarts it with. `data`: the data folder, made and
// claimed by this copy.
Result<void> setup(App& app, bool test_mode, std::vector<std::string> program_args, DataFolder data);

}  // namespace talven::gtk
