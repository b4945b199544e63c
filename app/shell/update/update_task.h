// The update task: asks for the manifest at once and then after every
// pause, downloads a newer release in the background, keeps the verified
// package in the AppState's update slot and tells the page through
// "update-status" ("downloading", then "ready"). A verified package must
// also pass every check that needs no root (check_package) before it is
// kept: one that could never install is never offered.
//
// Every failure of a pass is logged once at WARN as "Couldn't check for
// updates: {}" and changes nothing in the slot, except that a failed
// download puts back the status of the update still waiting (or clears it
// when none waits), so `status` always matches `pending`.
//
// Threads: the checks, downloads and signature checks run as jobs of the
// runtime's blocking pool; the pause is the runtime's timer, which parks no
// thread. The update lock is taken only to compare, replace or copy, never
// across a request or the pause. The task ends when the runtime stops.
#pragma once

#include <functional>

#include "shell/app.h"
#include "shell/update/updater_settings.h"

namespace talven {

// Started once by setup, after the AppState is registered: a pass at once,
// then one after every `settings.interval`.
void start_update_task(App& app, UpdaterSettings settings);

// One pass; `done` runs (on a pool thread) when it has ended.
void run_update_pass(App& app, UpdaterSettings settings, std::function<void()> done);

// Replaces the slot's status and sends it as "update-status" (a failure to
// send is ignored).
void set_update_status(App& app, const UpdateStatus& status);

// The update is gone from the slot (tried, or no longer valid): unless a
// newer one arrived meanwhile, the status goes too and the page is sent
// "update-status" with null, as update_status then answers.
void clear_update_status(App& app);

}  // namespace talven
