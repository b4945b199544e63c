#include "gtk/main_window.h"

#include <cmath>
#include <cstdio>

#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif

#include "gtk/app_identity.h"
#include "gtk/desktop_scheme.h"
#include "gtk/desktop_session.h"
#include "gtk/page_policy.h"
#include "shell/commands/immediate_commands.h"

namespace talven::gtk {

namespace {

const GdkRGBA BACKGROUND{WINDOW_BG_RED, WINDOW_BG_GREEN, WINDOW_BG_BLUE, 1.0};

// Navigation and new windows: only the program's own page, in its own
// frame. A refused navigation leaves the page as it was.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    switch (type) {
        case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
            auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
            WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
            WebKitURIRequest* request = webkit_navigation_action_get_request(action);
            const char* uri = webkit_uri_request_get_uri(request);
            if (uri && is_own_page(uri)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
            webkit_policy_decision_ignore(decision);
            return TRUE;
        case WEBKIT_POLICY_DECISION_TYPE_RESPONSE: {
            // Something the view cannot show would become a download.
            auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
            if (webkit_response_policy_decision_is_mime_type_supported(response)) {
                webkit_policy_decision_use(decision);
            } else {
                webkit_policy_decision_ignore(decision);
            }
            return TRUE;
        }
        default:
            return FALSE;
    }
}

GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction*, gpointer) { return nullptr; }

// The view asked to close (a WebDriver client ending its session): the
// window closes as by its close button, so the exit saves in order. A page
// script cannot get here: WebKit ignores window.close() in a window that
// no script opened.
void on_view_close(WebKitWebView* view, gpointer) {
    if (GtkWidget* top = gtk_widget_get_toplevel(GTK_WIDGET(view)); GTK_IS_WINDOW(top)) gtk_widget_destroy(top);
}

// While a web process starts, the view draws nothing and the window shows
// its ground colour. A draw of the view between the process's start and its
// first frame makes WebKit wait on this thread, for up to half a second, for
// that frame, which the process can't make before it has the page that this
// same thread serves: in many starts the window sat idle for that half
// second. Drawing is held until the page has loaded, or for
// DRAW_HOLD_BOUND_MS at most, so a page that never ends its load still
// shows.
constexpr guint DRAW_HOLD_BOUND_MS = 5000;
bool draw_held = false;
guint draw_hold_bound = 0;

void release_drawing(WebKitWebView* view) {
    if (draw_hold_bound) g_source_remove(draw_hold_bound);
    draw_hold_bound = 0;
    if (!draw_held) return;
    draw_held = false;
    gtk_widget_queue_draw(GTK_WIDGET(view));
}

gboolean on_draw_hold_bound(gpointer view) {
    draw_hold_bound = 0;
    release_drawing(WEBKIT_WEB_VIEW(view));
    return G_SOURCE_REMOVE;
}

void hold_drawing(WebKitWebView* view) {
    draw_held = true;
    if (draw_hold_bound) g_source_remove(draw_hold_bound);
    draw_hold_bound = g_timeout_add(DRAW_HOLD_BOUND_MS, on_draw_hold_bound, view);
}

// Runs before the view's own drawing, which it skips while held.
gboolean on_view_draw(GtkWidget*, cairo_t*, gpointer) { return draw_held ? TRUE : FALSE; }

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
    if (event == WEBKIT_LOAD_FINISHED) release_drawing(view);
}

// A page whose web process died would stay blank while the core keeps
// working: load it again, though not in a loop when it keeps dying (at most
// three times a minute).
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    static gint64 window_start = 0;
    static int reloads = 0;
    gint64 now = g_get_monotonic_time();
    if (now - window_start > 60 * G_USEC_PER_SEC) {
        window_start = now;
        reloads = 0;
    }
    if (++reloads > 3) return;
    hold_drawing(view);
    webkit_web_view_load_uri(view, std::string(START_PAGE).c_str());
}

gboolean on_configure(GtkWidget* widget, GdkEventConfigure*, gpointer) {
    on_window_event(GTK_WINDOW(widget));
    return FALSE;
}

gboolean on_window_state(GtkWidget* widget, GdkEventWindowState* event, gpointer) {
    if (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) on_window_event(GTK_WINDOW(widget));
    return FALSE;
}

void on_realize(GtkWidget* widget, gpointer) {
    // No maximize control and no maximize action from the window manager.
    GdkWindow* gdk = gtk_widget_get_window(widget);
    gdk_window_set_functions(gdk, static_cast<GdkWMFunction>(GDK_FUNC_ALL | GDK_FUNC_MAXIMIZE));
    gdk_window_set_decorations(gdk, static_cast<GdkWMDecoration>(GDK_DECOR_ALL | GDK_DECOR_MAXIMIZE));
    // The X server fills the window with this before GTK first draws, so
    // even the first frame is the page's dark ground, never black. Where
    // GTK draws the frame itself (always on Wayland) the toplevel also holds
    // the shadow's margin, which this would paint as a solid band; there the
    // first frame is GTK's own drawing, whose ground the CSS below gives.
    if (!x11_session()) return;
    if (gtk_style_context_has_class(gtk_widget_get_style_context(widget), GTK_STYLE_CLASS_CSD)) return;
    G_GNUC_BEGIN_IGNORE_DEPRECATIONS
    gdk_window_set_background_rgba(gdk, &BACKGROUND);
    G_GNUC_END_IGNORE_DEPRECATIONS
}

GtkWidget* on_automation_create_view(WebKitAutomationSession*, gpointer view) { return GTK_WIDGET(view); }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, PROGRAM_NAME);
    unsigned major = 0, minor = 0, micro = 0;
    std::sscanf(APP_VERSION, "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_view), view);
}

// The theme last applied; "system" follows the desktop's changes.
WindowTheme applied_theme = WindowTheme::Dark;

void set_prefer_dark(WindowTheme theme) {
    gboolean dark = theme == WindowTheme::Dark || (theme == WindowTheme::System && desktop_prefers_dark());
    g_object_set(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", dark, nullptr);
}

}  // namespace

MainWindow create_main_window(const MainWindowOptions& options) {
    MainWindow w;
    watch_desktop_scheme([] {
        if (applied_theme == WindowTheme::System) set_prefer_dark(WindowTheme::System);
    });

    // Ephemeral: the page keeps nothing of its own on disk; the core holds
    // every setting.
    w.context = webkit_web_context_new_ephemeral();
    register_asset_scheme(w.context, options.assets, options.policy);
    if (options.automation) webkit_web_context_set_automation_allowed(w.context, TRUE);

    WebKitSettings* settings = webkit_settings_new();
#ifdef NDEBUG
    webkit_settings_set_enable_developer_extras(settings, FALSE);
#else
    webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_allow_file_access_from_file_urls(settings, FALSE);
    webkit_settings_set_allow_universal_access_from_file_urls(settings, FALSE);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    if (options.automation) {
        // Tests only: the page's policy violations, kept from the first
        // moment of every load for the WebDriver client to read.
        std::string own = std::string(OWN_ORIGIN) + "/*";
        const gchar* allow[] = {own.c_str(), nullptr};
        WebKitUserScript* probe = webkit_user_script_new(
            "(() => { const seen = []; Object.defineProperty(window, '__TALVEN_POLICY_REPORTS__', { value: seen });"
            " document.addEventListener('securitypolicyviolation', (e) =>"
            " seen.push(e.violatedDirective + ' ' + (e.blockedURI || 'inline')), true); })();",
            WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow, nullptr);
        webkit_user_content_manager_add_script(content, probe);
        webkit_user_script_unref(probe);
    }
    w.view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", w.context, "settings", settings,
                                          "user-content-manager", content, "is-controlled-by-automation",
                                          options.automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_object_unref(content);
    webkit_web_view_set_background_color(w.view, &BACKGROUND);
    g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(w.view, "create", G_CALLBACK(on_create), nullptr);
    g_signal_connect(w.view, "close", G_CALLBACK(on_view_close), nullptr);
    g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
    g_signal_connect(w.view, "draw", G_CALLBACK(on_view_draw), nullptr);
    g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    hold_drawing(w.view);
    if (options.automation) {
        g_signal_connect(w.context, "automation-started", G_CALLBACK(on_automation_started), w.view);
    }

    w.window = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    gtk_window_set_title(w.window, PRODUCT_NAME);
    gtk_window_set_role(w.window, "main");
    gtk_window_set_default_size(w.window, WINDOW_WIDTH, WINDOW_HEIGHT);
    gtk_window_set_position(w.window, GTK_WIN_POS_NONE);
    gtk_window_set_resizable(w.window, TRUE);

    GtkCssProvider* css = gtk_css_provider_new();
    gchar* background = gdk_rgba_to_string(&BACKGROUND);
    std::string rule = std::string("window { background-color: ") + background + "; }";
    g_free(background);
    gtk_css_provider_load_from_data(css, rule.c_str(), -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(w.window)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);

    g_signal_connect(w.window, "realize", G_CALLBACK(on_realize), nullptr);
    g_signal_connect(w.window, "configure-event", G_CALLBACK(on_configure), nullptr);
    g_signal_connect(w.window, "window-state-event", G_CALLBACK(on_window_state), nullptr);

    gtk_container_add(GTK_CONTAINER(w.window), GTK_WIDGET(w.view));
    // The page's smallest layout is 340 x 380 CSS px. WebKitGTK follows the
    // desktop's text scale (its font resolution over 96 dpi) by laying the
    // page out in that many fewer CSS px, so the minimum grows with it, and
    // again when the desktop's text scale changes.
    auto set_minimum = +[](GdkScreen* screen, GParamSpec*, gpointer view) {
        const double dpi = gdk_screen_get_resolution(screen);
        const double scale = dpi > 96.0 ? dpi / 96.0 : 1.0;
        set_content_minimum(GTK_WIDGET(view), static_cast<int>(std::ceil(WINDOW_MIN_WIDTH * scale)),
                            static_cast<int>(std::ceil(WINDOW_MIN_HEIGHT * scale)));
    };
    GdkScreen* screen = gtk_window_get_screen(w.window);
    set_minimum(screen, nullptr, w.view);
    g_signal_connect_object(screen, "notify::resolution", G_CALLBACK(set_minimum), w.view, GConnectFlags(0));
    gtk_widget_show_all(GTK_WIDGET(w.window));
    gtk_window_present(w.window);
    return w;
}

void load_start_page(const MainWindow& window) {
    webkit_web_view_load_uri(window.view, std::string(START_PAGE).c_str());
}

void on_window_event(GtkWindow* window) {
    if (gtk_window_is_maximized(window)) gtk_window_unmaximize(window);
}

void set_content_minimum(GtkWidget* view, int width, int height) {
    // On the view, not as the window's geometry hints: hints are for the
    // whole toplevel, which on Wayland includes the shadow's margin that GTK
    // takes off again before it tells the compositor, so the window could
    // be made smaller than the page's smallest layout. From the view's
    // request GTK adds its own frame and shadow on every backend.
    gtk_widget_set_size_request(view, width, height);
}

void bring_forward(GtkWindow* window, const std::string& token) {
    // With the token GTK presents through the activation protocol on
    // Wayland, and ends the launch's startup notification on X11.
    if (!token.empty()) {
#ifdef GDK_WINDOWING_WAYLAND
        GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(window));
        if (GDK_IS_WAYLAND_DISPLAY(display)) {
            gdk_wayland_display_set_startup_notification_id(display, token.c_str());
        } else
#endif
        {
            gtk_window_set_startup_id(window, token.c_str());
        }
    }
    gtk_window_deiconify(window);
    gtk_widget_show(GTK_WIDGET(window));
    gtk_window_present_with_time(window, GDK_CURRENT_TIME);
}

void apply_window_theme(WindowTheme theme) {
    applied_theme = theme;
    set_prefer_dark(theme);
}

void set_default_window_icon(std::string_view png) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("png", nullptr);
    if (!loader) return;
    bool written = gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(png.data()), png.size(), nullptr);
    bool closed = gdk_pixbuf_loader_close(loader, nullptr);
    if (written && closed) {
        if (GdkPixbuf* pixbuf = gdk_pixbuf_loader_get_pixbuf(loader)) gtk_window_set_default_icon(pixbuf);
    }
    g_object_unref(loader);
}

}  // namespace talven::gtk
