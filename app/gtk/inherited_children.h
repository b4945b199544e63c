// Children this process did not start: those of the program image it
// replaced. An installed update makes the process exec the new program, and
// the old web view's processes end soon after, with nobody left who knows
// them; unreaped they would stay zombies for the life of the new program.
//
// Main thread, at the very start of run(), before this image starts any
// child of its own (all children then are inherited ones).
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <vector>

namespace talven::gtk {

// The processes whose parent is `parent`, read from `proc`'s stat files.
std::vector<pid_t> child_pids_of(pid_t parent, const std::filesystem::path& proc = "/proc");

// Reaps each inherited child once it ends (a GLib child watch on the
// default main context). Nothing is signalled: a child that a launcher left
// on purpose runs on.
void reap_inherited_children();

}  // namespace talven::gtk
