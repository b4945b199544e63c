/*
 * Runs the update check over and over in the background and keeps the result in the AppState's
 * update slot. A pass is a chain of blocking jobs and their completions: run_pass() checks the
 * manifest, and download() fetches a newer release and puts it in the slot. Each way out of a pass
 * ends in next_pass(), whose callback lets loop() start the pause before the next one. The slot's
 * pending and status fields are read and written under update.mu, while events to the page are
 * sent after that lock is released.
 */
#include "shell/update/update_task.h"

#include <functional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "shell/update/install_update.h"

namespace talven {
namespace {

// Shared by the jobs and completions of one pass, which keep it alive through their captures. The
// App is held by reference and must outlive them.
struct Task {
    App& app;
    UpdaterSettings settings;
    std::function<void()> done;  // after the pass, whatever it found
};

void log_at(App& app, LogLevel level, std::string message) {
    auto state = app.state();
    if (state && state->engine && state->engine->logger) state->engine->logger->log(level, std::move(message));
}

void next_pass(const std::shared_ptr<const Task>& task) { task->done(); }

// Ends the pass as well as logging, so a caller must not call next_pass() itself afterwards.
void pass_failed(const std::shared_ptr<const Task>& task, const std::string& text) {
    // A stopping runtime ends the task; that is not a failed check.
    if (!task->app.runtime().stopped()) log_at(task->app, LogLevel::Warn, fmt::format("Couldn't check for updates: {}", text));
    next_pass(task);
}

// After a failed download: the status of what still waits, or none.
void restore_status(App& app, AppState& state) {
    std::optional<std::string> waiting;
    {
        std::lock_guard lock(state.update.mu);
        if (state.update.pending) waiting = state.update.pending->update.version;
        else state.update.status.reset();
    }
    // Called after the block above because set_update_status() takes update.mu itself.
    if (waiting) set_update_status(app, UpdateStatus{"ready", *waiting});
}

void download(const std::shared_ptr<const Task>& task, FoundUpdate found) {
    // The job reads the found update and the completion later moves it into the slot, so both
    // lambdas share one object.
    auto shared_found = std::make_shared<FoundUpdate>(std::move(found));
    task->app.runtime().run_blocking<std::shared_ptr<UpdatePackage>>(
        [task, shared_found]() -> Result<std::shared_ptr<UpdatePackage>> {
            auto downloaded = download_update(task->settings.check, *shared_found);
            if (!downloaded) return downloaded;
            // A package that could never install is not kept, nor offered.
            if (auto installable = check_package(*shared_found, **downloaded); !installable)
                return fail(installable.error());
            return downloaded;
        },
        [task, shared_found](Result<std::shared_ptr<UpdatePackage>> downloaded) {
            auto state = task->app.state();
            if (!downloaded) {
                if (state && !task->app.runtime().stopped()) restore_status(task->app, *state);
                pass_failed(task, downloaded.error());
                return;
            }
            if (!state) return next_pass(task);
            // Copied now, because the move into pending below empties shared_found and the log
            // line and the status still need the version.
            const std::string version = shared_found->version;
            std::optional<PendingUpdate> replaced;  // its file goes outside the lock
            {
                PendingUpdate pending;
                pending.update = std::move(*shared_found);
                pending.package = std::move(downloaded.value());
                std::lock_guard lock(state->update.mu);
                // The old package is only moved out here. If this was its last holder, its
                // destructor deletes a folder on disk, which happens at the reset below, once the
                // lock is free.
                replaced = std::move(state->update.pending);  // an older one, of any version, goes
                state->update.pending = std::move(pending);
            }
            replaced.reset();
            log_at(task->app, LogLevel::Success, fmt::format("{} {} is ready to install", APP_NAME, version));
            set_update_status(task->app, UpdateStatus{"ready", version});
            next_pass(task);
        });
}

void run_pass(const std::shared_ptr<const Task>& task) {
    task->app.runtime().run_blocking<std::optional<FoundUpdate>>(
        [task]() { return check_for_update(task->settings.check); },
        [task](Result<std::optional<FoundUpdate>> checked) {
            if (!checked) return pass_failed(task, checked.error());
            // No value means there is nothing newer, so the pass ends without a log line or a
            // status change.
            if (!checked->has_value()) return next_pass(task);
            auto state = task->app.state();
            if (!state) return next_pass(task);
            FoundUpdate found = std::move(**checked);
            {
                std::lock_guard lock(state->update.mu);
                if (state->update.pending && state->update.pending->update.version == found.version)
                    return next_pass(task);  // already waiting: nothing to say
            }
            // check_for_update() doesn't fill in this field, so it is set before download() hands
            // the update to check_package().
            found.install = task->settings.install;
            log_at(task->app, LogLevel::Info, fmt::format("Downloading {} {}", APP_NAME, found.version));
            set_update_status(task->app, UpdateStatus{"downloading", found.version});
            download(task, std::move(found));
        });
}

}  // namespace

// Sends the event even when there is no AppState to store the status in. The lock's scope ends
// before emit().
void set_update_status(App& app, const UpdateStatus& status) {
    UpdateStatus copy = status;
    if (auto state = app.state()) {
        std::lock_guard lock(state->update.mu);
        state->update.status = copy;
    }
    nlohmann::ordered_json payload{{"state", copy.state}, {"version", copy.version}};
    (void)app.shell().emit("update-status", payload.dump());
}

void clear_update_status(App& app) {
    auto state = app.state();
    if (!state) return;
    {
        std::lock_guard lock(state->update.mu);
        // The test and the reset share one lock, so a download that finishes meanwhile can't store
        // its update between them and lose its status.
        if (state->update.pending) return;  // a newer one arrived meanwhile: its status stands
        state->update.status.reset();
    }
    (void)app.shell().emit("update-status", "null");
}

void run_update_pass(App& app, UpdaterSettings settings, std::function<void()> done) {
    run_pass(std::make_shared<const Task>(Task{app, std::move(settings), std::move(done)}));
}

namespace {

// Each round is started by the timer's callback, so the calls don't nest deeper over time. The
// pause counts from the end of a pass: with an interval of 60 minutes and a pass that takes 10,
// passes start 70 minutes apart.
void loop(App& app, std::shared_ptr<const UpdaterSettings> settings) {
    run_update_pass(app, *settings, [&app, settings] {
        app.runtime().async_sleep(settings->interval, [&app, settings](bool completed) {
            if (completed) loop(app, settings);  // false: the runtime stopped
        });
    });
}

}  // namespace

void start_update_task(App& app, UpdaterSettings settings) {
    auto shared = std::make_shared<const UpdaterSettings>(std::move(settings));
    // The first pass at once, on a worker like every later one, after the
    // downloads an earlier run left are gone.
    app.runtime().spawn([&app, shared] {
        app.runtime().run_blocking<bool>(
            [shared]() -> Result<bool> {
                std::error_code ec;
                const auto& base = shared->check.download_base;
                // Falls back to the temporary folder just as download_update() does, so the
                // clean-up looks where downloads are made. If that folder can't be found the path
                // is empty, the directory can't be listed and nothing is removed.
                remove_stale_update_folders(base.empty() ? std::filesystem::temp_directory_path(ec) : base, APP_NAME);
                return true;
            },
            [&app, shared](Result<bool>) { loop(app, shared); });
    });
}

}  // namespace talven
