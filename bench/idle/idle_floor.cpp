// The floor for the program's idle cost: a bare GTK 3 window with one
// WebKitGTK view doing the same visible work as the program's page when
// nothing happens: a time of day as HH:MM:SS.t drawn every 100 ms, and a
// small JSON fetched once a second from a scheme of its own (served on the
// main thread, as the program answers its page there). Nothing else.
// bench/idle/idle_bench.mjs runs it beside the program, in turn, in the
// same display at the same window size.
//
//   idle_floor [--no-clock]
//
// --no-clock leaves the clock out (the fetch stays), for the case of the
// program's page without its clock.

#include <cstring>
#include <string>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* PAGE_HEAD =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Idle floor</title>"
    "<style>body{margin:0;background:#202328;color:#e6e8eb;font:14px sans-serif}"
    "header{display:flex;gap:8px;padding:12px;border-bottom:1px solid #363b43;font-weight:700}"
    "#clock{font-size:16px}</style></head>"
    "<body><header><span>Idle floor</span><span id=\"clock\"></span></header>"
    "<main><p id=\"seen\">No reply yet</p></main><script>";

// The clock writes its text each tick; the reply's text is written only
// when it differs, as a page that draws only what changed would.
constexpr const char* CLOCK_SCRIPT =
    "const clock = document.getElementById('clock');"
    "const p2 = (n) => String(n).padStart(2, '0');"
    "setInterval(() => { const d = new Date();"
    "  clock.textContent = `${p2(d.getHours())}:${p2(d.getMinutes())}:${p2(d.getSeconds())}.${Math.floor(d.getMilliseconds() / 100)}`;"
    "}, 100);";

constexpr const char* FETCH_SCRIPT =
    "const seen = document.getElementById('seen');"
    "setInterval(async () => {"
    "  try { const r = await fetch('floor://data/state.json'); const j = await r.json();"
    "    const text = `${j.timers} timers, ${j.times} times`;"
    "    if (seen.textContent !== text) seen.textContent = text;"
    "  } catch (e) { seen.textContent = String(e); }"
    "}, 1000);"
    "</script></body></html>";

// About the size of the program's idle snapshot's head: a few fields.
constexpr const char* STATE_JSON =
    "{\"running\":true,\"timers\":4,\"times\":0,\"port\":\"/dev/pts/1\",\"upload\":{\"lastError\":null}}";

void serve(WebKitURISchemeRequest* request, gpointer) {
    GInputStream* stream = g_memory_input_stream_new_from_data(STATE_JSON, static_cast<gssize>(std::strlen(STATE_JSON)), nullptr);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(std::strlen(STATE_JSON)), "application/json");
    g_object_unref(stream);
}

}  // namespace

int main(int argc, char** argv) {
    bool clock = true;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--no-clock") == 0) clock = false;
    }
    // The same renderer as the program's.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    gtk_init(&argc, &argv);

    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, "floor", serve, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "floor");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "floor");
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "Idle floor");
    // The program's own default size.
    gtk_window_set_default_size(GTK_WINDOW(window), 460, 640);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);

    std::string page = PAGE_HEAD;
    if (clock) page += CLOCK_SCRIPT;
    page += FETCH_SCRIPT;
    webkit_web_view_load_html(view, page.c_str(), "floor://data/");
    gtk_main();
    return 0;
}
