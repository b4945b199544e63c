/*
 * Starts the program's working parts in order of dependence: environment switches choose a
 * simulated or a real serial port, the stored data is loaded, and an Engine is built from both.
 * Detached threads for uploads, saving and page events are then started around that Engine. The
 * application state is filled in completely before it is registered with the App, and
 * communication resumes after that. Failures either return an error for the caller to show or end
 * the process here; threads already started are not unwound, since the caller ends the program
 * too.
 */
#include "gtk/setup.h"

#include <cstdlib>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "cloud/upload.h"
#include "engine/engine.h"
#include "engine/engine_control.h"
#include "engine/flush_worker.h"
#include "engine/upload_worker.h"
#include "shell/update/update_task.h"
#include "gtk/app_identity.h"
#include "gtk/data_folder.h"
#include "gtk/detached_thread.h"
#include "gtk/test_cloud.h"
#include "gtk/test_updates.h"
#include "platform/serial_port.h"
#include "radio/sim.h"
#include "shell/commands/immediate_commands.h"
#include "shell/login_services.h"
#include "shell/stale_login_pages.h"
#include "shell/ui_events.h"
#include "store/store_files.h"
#include "store/store_load.h"

namespace talven::gtk {

namespace {

// Ends with exit code 101 like the other fatal errors, and without static destructors, because
// detached threads may already be running and could still use what those would destroy.
[[noreturn]] void stop_now(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(nullptr);
    std::_Exit(101);
}

}  // namespace

Result<void> setup(App& app, bool test_mode, std::vector<std::string> program_args, DataFolder data) {
    bool simulate = simulate_requested(std::getenv("TALVEN_SIMULATE"));
    // The demonstration's first start asks for the clocks' sync before the
    // first poll (scripts/launch.sh), so its times carry the time of day.
    const bool sync_clocks_first = simulate && simulate_requested(std::getenv("TALVEN_SIMULATE_SYNC_AT_START"));

    // Stays null with real ports; the same pointer later decides whether the ticker thread is
    // started.
    std::shared_ptr<Sim> sim;
    PortOpener opener;
    if (simulate) {
        sim = make_sim();
        opener = sim_port_opener(sim);
    } else {
        opener = serial_port_opener();
    }

    // An ordinary start keeps the default hosts and no login port. The two environment variables
    // are read in test mode alone, so setting them has no effect otherwise.
    TestCloud cloud{CloudHosts{}, std::nullopt};
    if (test_mode) {
        auto given = test_cloud(cloud.hosts, std::getenv("TALVEN_TEST_CLOUD"), std::getenv("TALVEN_TEST_LOGIN_PORT"));
        if (!given.ok()) return fail(given.error());
        cloud = std::move(given).value();
    }

    const std::filesystem::path data_dir = data.path;

    auto loaded = load_store(data_dir);
    if (!loaded.ok()) return fail(fmt::format("couldn't use the data folder {}: {}", data_dir.string(), loaded.error()));
    Store store = std::move(loaded).value();
    // The identity recorded when the lock was taken travels with the store, so that a folder later
    // found under the same path can be told from the one claimed here.
    store.data_dir_identity = data.identity;

    auto logger = std::make_shared<Logger>(data_dir / "talven.log", false);
    // The messages are taken out before the store moves into the Engine. A moved-from vector has
    // no guaranteed content, hence the explicit clear.
    std::vector<std::string> warnings = std::move(store.messages);
    store.messages.clear();

    EngineParts parts;
    parts.store = std::move(store);
    parts.logger = logger;
    parts.port_opener = std::move(opener);
    parts.upload_agent = make_upload_agent();
    parts.hosts = cloud.hosts;
    std::shared_ptr<Engine> engine = make_engine(std::move(parts));

    // The permissions were changed before a log existed, so the change is reported only now.
    for (const auto& f : data.tightened) {
        logger->warn(
            fmt::format("The data folder {} could be read by other users; it is now yours alone", f.string()));
    }
    for (const std::string& w : warnings) logger->error(w);
    logger->info(fmt::format("Talven App {} · data in {}", APP_VERSION, data_dir.string()));

    // The workers capture a weak pointer, so their closures alone do not keep the Engine alive.
    std::weak_ptr<Engine> weak = engine;
    if (auto r = spawn_detached("upload", THREAD_STACK_SIZE, [weak] { upload_worker(weak); }); !r.ok()) {
        return fail(r.error());
    }
    if (auto r = spawn_detached("flush", THREAD_STACK_SIZE, [weak] { persist_worker(weak); }); !r.ok()) {
        return fail(r.error());
    }

    // The event sink and the loop on the thread "ui-events" share this one flag. It is atomic
    // because they run on different threads, and shared so that it outlives this function.
    auto changed_flag = std::make_shared<std::atomic<bool>>(false);
    install_ui_event_sink(*engine, std::make_shared<UiEventSink>(app.shared_shell(), changed_flag));
    std::shared_ptr<Shell> shell_ref = app.shared_shell();
    if (auto r = spawn_detached("ui-events", THREAD_STACK_SIZE,
                                [shell_ref, changed_flag] {
                                    SleepPeriod period(changed_flag);
                                    emit_changed_loop(*shell_ref, *changed_flag, period);
                                });
        !r.ok()) {
        stop_now("spawn event thread: " + r.error());
    }

    if (sim) {
        logger->warn("Simulated modem (TALVEN_SIMULATE=1): no real Talvens are being polled");
        if (!spawn_detached(nullptr, THREAD_STACK_SIZE, [sim] { sim_ticker(sim); }).ok()) {
            stop_now("failed to spawn thread");
        }
    }

    Shell& shell = app.shell();
    if (shell.has_main_window()) {
        (void)shell.set_keep_above(get_config(*engine).alwaysOnTop);
        (void)shell.set_theme(window_theme_for(get_config(*engine).theme.value_or("")));
    }

    // Other threads can already ask the App for its state and handle a null answer. Everything
    // below is therefore set before register_state makes the state visible to them.
    auto state = std::make_shared<AppState>();
    state->engine = engine;
    state->sim = sim;
    if (test_mode) {
        // Tests only: a fake sysfs and /dev tree for the port list; the
        // listing only reads, and a chosen port is opened by its own path.
        if (const char* sys = std::getenv("TALVEN_TEST_SYSFS"); sys && *sys) state->sysfs_root = sys;
        if (const char* dev = std::getenv("TALVEN_TEST_DEV"); dev && *dev) state->dev_root = dev;
    }
    remove_stale_login_pages(std::getenv("XDG_RUNTIME_DIR"), APP_IDENTIFIER, data_dir);
    state->auth->services = shell_auth_services(app, logger, engine->hosts);
    if (cloud.login_port) state->auth->services.login_port = *cloud.login_port;
    app.register_state(state);

    // Resuming runs on its own thread so that the main thread can go on to the event loop. The
    // local engine pointer is moved into the closure and must not be used below; the registered
    // state holds its own reference.
    if (!spawn_detached(nullptr, THREAD_STACK_SIZE, [engine = std::move(engine), sync_clocks_first]() mutable {
            resume_on_start(engine, sync_clocks_first);
            engine.reset();
        }).ok()) {
        stop_now("failed to spawn thread");
    }
    // A test start never asks the real update host: the window suites run
    // without the internet; one that names a loopback update host asks it.
    UpdaterSettings updates = built_in_updater_settings(std::move(program_args));
    if (!test_mode) {
        start_update_task(app, std::move(updates));
        return {};
    }
    auto test_updates = test_updater_settings(std::move(updates),
                                              TestUpdateVars{std::getenv("TALVEN_TEST_UPDATE_HOST"),
                                                             std::getenv("TALVEN_TEST_UPDATE_KEY"),
                                                             std::getenv("TALVEN_TEST_UPDATE_CA"),
                                                             std::getenv("TALVEN_TEST_UPDATE_HELPER"),
                                                             std::getenv("TALVEN_TEST_UPDATE_PKEXEC")});
    // There are three outcomes: bad test settings fail the set-up, an empty optional means that no
    // update task runs, and a value starts the task with those settings.
    if (!test_updates) return fail(test_updates.error());
    if (*test_updates) start_update_task(app, std::move(**test_updates));
    return {};
}

}  // namespace talven::gtk
