// The floor for the program's first paint: a bare GTK 3 window with one
// WebKitGTK view loading a small static page, and nothing else. The first
// paint benchmark (bench/first_paint/first_paint.mjs) starts it exactly as
// it starts the program and watches for the same colour at the same spot.
//
//   webkit_floor

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

namespace {

constexpr const char* PAGE =
    "<!doctype html><html><head><meta charset=\"utf-8\"><title>Floor</title>"
    "<style>body{margin:0;background:#202328;color:#e6e8eb;font:14px sans-serif}"
    "header{padding:12px;border-bottom:1px solid #363b43}</style></head>"
    "<body><header>Floor page</header><main><p>A static page.</p></main></body></html>";

}  // namespace

int main(int argc, char** argv) {
    // The same renderer as the program's.
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    gtk_init(&argc, &argv);

    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    auto* view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, nullptr));

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "WebKit floor");
    gtk_window_set_default_size(GTK_WINDOW(window), 460, 640);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    gtk_widget_show_all(window);
    webkit_web_view_load_html(view, PAGE, "about:blank");
    gtk_main();
    return 0;
}
