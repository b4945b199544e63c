// The program's start and end: the single running copy, the window, the
// set-up, the event loop, and the orderly exit.
//
// Exit codes: 0 after the window has closed and for a later copy that has
// handed over to the running one; 101 after a fatal error, whose message
// goes to standard error first.
#pragma once

namespace talven::gtk {

[[noreturn]] void run(int argc, char** argv);

}  // namespace talven::gtk
