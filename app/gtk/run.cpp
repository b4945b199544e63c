#include "gtk/run.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include "engine/engine.h"
#include "engine/engine_control.h"
#include "gtk/app_identity.h"
#include "gtk/bridge.h"
#include "gtk/data_folder.h"
#include "gtk/desktop_session.h"
#include "gtk/gtk_shell.h"
#include "gtk/inherited_children.h"
#include "gtk/main_window.h"
#include "gtk/page_assets.h"
#include "gtk/setup.h"
#include "gtk/single_instance.h"
#include "shell/dispatcher.h"
#include "shell/update/install_update.h"
#include "store/store_files.h"

namespace talven::gtk {

namespace {

constexpr size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;

[[noreturn]] void stop_program(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(nullptr);
    // Detached threads still run: end without static destructors.
    std::_Exit(101);
}

[[noreturn]] void end_process(int code) {
    std::fflush(nullptr);
    std::_Exit(code);
}

// What the window needs, fixed at build time; built on a thread of its own
// with a large stack.
struct AppContext {
    std::string policy;
    std::string_view icon_png;
};

void* build_context(void* out) {
    auto* context = static_cast<AppContext*>(out);
    context->policy = page_policy();
    context->icon_png = app_icon_png();
    return nullptr;
}

AppContext generate_context() {
    AppContext context;
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, CONTEXT_STACK_SIZE);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, build_context, &context);
    pthread_attr_destroy(&attr);
    if (rc != 0) stop_program("unable to create thread with 8MiB stack");
    pthread_setname_np(thread, "context");
    pthread_join(thread, nullptr);
    return context;
}

// Everything lives until the process ends; nothing is destroyed at exit.
App* the_app = nullptr;
GtkShell* the_shell = nullptr;

// On the main thread, for a later copy: its launcher's token lets the
// desktop bring the window forward (and ends the launch's busy feedback).
gboolean present_main_window(gpointer data) {
    std::unique_ptr<std::string> token(static_cast<std::string*>(data));
    if (GtkWindow* window = the_shell ? the_shell->main_window() : nullptr) bring_forward(window, *token);
    return G_SOURCE_REMOVE;
}

// The X server or the Wayland compositor ended under the program: the
// toolkit cannot go on, but what the program holds is saved first, as at an
// ordinary exit, and the log says why it ended. Nothing is shown or sent to
// the window any more.
[[noreturn]] void on_display_lost(const std::string& reason) {
    std::string line = fmt::format("The desktop's display closed ({}): saving and ending", reason);
    std::fprintf(stderr, "Talven App: %s\n", line.c_str());
    if (the_shell) the_shell->attach(nullptr, nullptr);
    if (std::shared_ptr<AppState> state = the_app ? the_app->state() : nullptr) {
        log_to(state->engine->logger, LogLevel::Error, line);
        shutdown(state->engine);
    }
    // Not the operator's close: the session sees that the program did not
    // end of its own accord.
    end_process(1);
}

// The launcher's activation token, when it handed over a valid one; GTK
// takes the variables out of its own environment only once it starts, which
// a later copy never does.
std::string launch_token() {
    for (const char* name : {"XDG_ACTIVATION_TOKEN", "DESKTOP_STARTUP_ID"}) {
        const char* value = std::getenv(name);
        if (value && valid_activation_token(value)) return value;
    }
    return {};
}

// On the thread "instance": the data folder was removed or moved away while
// this copy ran, so a later start may run on what the path names now. This
// copy writes nothing there and stops communication (the timers keep their
// times for the copy that goes on), and says so in its log and window.
void on_data_folder_replaced() {
    std::shared_ptr<AppState> state = the_app ? the_app->state() : nullptr;
    if (!state) return;  // before the set-up: its first save finds it out
    std::shared_ptr<Engine> engine = state->engine;
    {
        std::lock_guard lock(engine->store_mu);
        (void)data_folder_replaced(engine->store);
    }
    // Found here or by a save before: communication stops for it once.
    (void)stop_for_replaced_folder(*engine);
}

gboolean on_stop_signal(gpointer) {
    // A signal to stop closes the window as the operator would.
    if (GtkWindow* window = the_shell ? the_shell->main_window() : nullptr) {
        gtk_widget_destroy(GTK_WIDGET(window));
    } else {
        gtk_main_quit();
    }
    return G_SOURCE_CONTINUE;
}

// The close button (or the window manager's close): saves first, and when
// received times or the timers' positions still are on no disk the window
// stays open and the page says how many and why, offering to close anyway
// (the command close_anyway). Otherwise the window closes and the exit
// saves and stops in order as before.
gboolean on_close_requested(GtkWidget*, GdkEvent*, gpointer) {
    std::shared_ptr<AppState> state = the_app ? the_app->state() : nullptr;
    if (!state) return FALSE;  // before the set-up: nothing received yet
    const UnsavedAtClose unsaved = save_before_close(state->engine);
    if (!unsaved.any()) return FALSE;
    log_to(state->engine->logger, LogLevel::Warn,
           unsaved.times != 0
               ? fmt::format("Not closing: {} times are not saved ({})", unsaved.times, unsaved.reason)
               : fmt::format("Not closing: the Talvens' positions are not saved ({})", unsaved.reason));
    nlohmann::json payload{{"unsavedTimes", unsaved.times}, {"timers", unsaved.timers}, {"reason", unsaved.reason}};
    (void)the_shell->emit("close-refused", payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    return TRUE;
}

void on_main_window_destroyed(GtkWidget*, gpointer) {
    the_shell->attach(nullptr, nullptr);
    gtk_main_quit();
}

// The exit: saves and stops the Engine, then installs a waiting update
// through pkexec, which waits for the password. Once it is installed the
// process becomes the new program; otherwise the exit goes on.
void on_run_exit(App& app) {
    std::shared_ptr<AppState> state = app.require_state();
    shutdown(state->engine);
    install_update_at_exit(*state);
}

bool has_flag(int argc, char** argv, const char* flag) {
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], flag) == 0) return true;
    }
    return false;
}

// The data folder is made first: the single running copy is per data
// folder, and its lock lives there.
DataFolder data_folder() {
    auto folder = app_data_folder(std::getenv("XDG_DATA_HOME"), std::getenv("HOME"), APP_IDENTIFIER);
    if (!folder.ok()) stop_program("Talven App couldn't start: " + folder.error());
    auto made = make_data_folder(*folder, simulate_requested(std::getenv("TALVEN_SIMULATE")));
    if (!made.ok()) {
        stop_program(
            fmt::format("Talven App couldn't start: couldn't use the data folder {}: {}", folder->string(), made.error()));
    }
    return std::move(made).value();
}

// A later copy whose running copy did not take its token (it did not
// answer, or is of a version that does not take one) ends the launch's busy
// feedback itself; GDK reads the token from DESKTOP_STARTUP_ID.
void end_launch_feedback(const std::string& token) {
    if (token.empty()) return;
    setenv("DESKTOP_STARTUP_ID", token.c_str(), 1);
    if (!gdk_init_check(nullptr, nullptr)) return;
    gdk_notify_startup_complete();
    if (GdkDisplay* display = gdk_display_get_default()) gdk_display_flush(display);
}

void claim_single_instance(int argc, char** argv, DataFolder& data, std::unique_ptr<SingleInstance>& holder) {
    SecondLaunch launch;
    for (int i = 1; i < argc; ++i) launch.args.emplace_back(argv[i]);
    if (char* cwd = ::getcwd(nullptr, 0)) {
        launch.cwd = cwd;
        std::free(cwd);
    }
    launch.token = launch_token();
    holder = std::make_unique<SingleInstance>(data.path, APP_IDENTIFIER);
    auto outcome = holder->claim(launch);
    if (!outcome.ok() && holder->held_elsewhere()) {
        // Another copy holds the lock but did not take the arguments.
        std::fprintf(stderr, "Talven App is already running: %s\n", outcome.error().c_str());
        end_launch_feedback(launch.token);
        end_process(0);
    }
    if (!outcome.ok()) {
        // Without the lock this copy cannot know that no other runs on the
        // same data: it does not start.
        stop_program(fmt::format("Talven App can't make sure only one copy runs on {}, so it does not start: {}",
                                 data.path.string(), outcome.error()));
    }
    if (*outcome == SingleInstance::Outcome::HandedOver) {
        // The running copy ends the launch's startup notification with the
        // token (an older one does not take it); this copy says what became
        // of the window.
        if (holder->forwarded() == WindowForward::Unknown) end_launch_feedback(launch.token);
        const char* what = "it was asked to show its window";
        switch (holder->forwarded()) {
            case WindowForward::Brought:
                what = "its window was brought to the front";
                break;
            case WindowForward::Asked:
                what = "it asked the desktop to bring its window forward; started without the desktop's "
                       "launcher, the desktop may only point to it";
                break;
            case WindowForward::NotPossible:
                what = "its window could not be brought forward, since this desktop does not let a program "
                       "raise its own window; switch to it yourself";
                break;
            case WindowForward::Unknown:
                break;
        }
        std::printf("Talven App is already running on %s: %s.\n", data.path.c_str(), what);
        end_process(0);
    }
    data.identity = holder->identity();
}

}  // namespace

void run(int argc, char** argv) {
    // Before this image starts anything: what is a child now was the old
    // program's, when an update replaced it.
    reap_inherited_children();
    // Before GTK and WebKit start: the DMA-BUF renderer leaves the window
    // blank on some graphics stacks. The user's own setting wins.
    setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
    bool automation = has_flag(argc, argv, TEST_AUTOMATION_FLAG);
    // As given, before GTK takes its own options out: an installed update
    // starts the program again with these.
    std::vector<std::string> program_args(argv + std::min(argc, 1), argv + argc);

    // A later copy hands over and ends here, before any other set-up or
    // window.
    DataFolder data = data_folder();
    std::unique_ptr<SingleInstance> instance;
    claim_single_instance(argc, argv, data, instance);

    // From here a signal to stop ends the program in order (once the event
    // loop runs), never half-way.
    g_unix_signal_add(SIGTERM, on_stop_signal, nullptr);
    g_unix_signal_add(SIGINT, on_stop_signal, nullptr);
    g_unix_signal_add(SIGHUP, on_stop_signal, nullptr);

    // GTK 3 takes the launcher's token only from DESKTOP_STARTUP_ID (and
    // then out of the environment); a Wayland launcher's own variable goes
    // there too, so that the first window is activated with it and ends the
    // launch's busy feedback, and neither reaches the programs this one
    // starts.
    if (std::string token = launch_token(); !token.empty()) setenv("DESKTOP_STARTUP_ID", token.c_str(), 0);
    unsetenv("XDG_ACTIVATION_TOKEN");

    g_set_prgname(PROGRAM_NAME);
    g_set_application_name(PRODUCT_NAME);
    if (!gtk_init_check(&argc, &argv)) stop_program("Talven App can't open its window: no display");
    watch_display_loss(on_display_lost);
    instance->set_raise_support(desktop_raise_support());

    AppContext context = generate_context();
    if (!context.icon_png.empty()) set_default_window_icon(context.icon_png);

    the_shell = new GtkShell();
    the_app = new App(std::shared_ptr<Shell>(the_shell, [](Shell*) {}));

    MainWindowOptions options;
    options.assets = page_asset;
    options.policy = context.policy;
    options.automation = automation;
    MainWindow window = create_main_window(options);
    Bridge* bridge = Bridge::install(window.view, [](const std::string& name, nlohmann::json args, Responder responder) {
        dispatch(*the_app, name, std::move(args), std::move(responder));
    });
    the_shell->attach(window.window, bridge);
    g_signal_connect(window.window, "destroy", G_CALLBACK(on_main_window_destroyed), nullptr);
    g_signal_connect(window.window, "delete-event", G_CALLBACK(on_close_requested), nullptr);
    load_start_page(window);

    {
        auto listening = instance->listen([](SecondLaunch launch) {
            g_idle_add(present_main_window, new std::string(std::move(launch.token)));
        },
                                          [] { on_data_folder_replaced(); });
        if (!listening.ok()) {
            std::fprintf(stderr, "Talven App: later copies can't reach this one: %s\n", listening.error().c_str());
        }
    }
    if (auto ready = setup(*the_app, automation, program_args, std::move(data)); !ready.ok()) {
        stop_program("Talven App couldn't start: " + ready.error());
    }

    gtk_main();
    on_run_exit(*the_app);
    end_process(0);
}

}  // namespace talven::gtk
