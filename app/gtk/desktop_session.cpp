#include "gtk/desktop_session.h"

#include <atomic>
#include <cstring>
#include <utility>

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>
#endif

namespace talven::gtk {

namespace {

#ifdef GDK_WINDOWING_WAYLAND
void on_global(void* data, wl_registry*, uint32_t, const char* interface, uint32_t) {
    if (std::strcmp(interface, "xdg_activation_v1") == 0) *static_cast<bool*>(data) = true;
}
void on_global_remove(void*, wl_registry*, uint32_t) {}
const wl_registry_listener REGISTRY_LISTENER{on_global, on_global_remove};

// GTK binds the protocol when the compositor offers it but does not say so:
// the compositor's globals are read once more, on a queue of our own, so
// that none of GTK's events are taken from it.
bool compositor_offers_activation(wl_display* display) {
    bool found = false;
    wl_event_queue* queue = wl_display_create_queue(display);
    auto* wrapper = static_cast<wl_display*>(wl_proxy_create_wrapper(display));
    wl_proxy_set_queue(reinterpret_cast<wl_proxy*>(wrapper), queue);
    wl_registry* registry = wl_display_get_registry(wrapper);
    wl_registry_add_listener(registry, &REGISTRY_LISTENER, &found);
    wl_display_roundtrip_queue(display, queue);
    wl_registry_destroy(registry);
    wl_proxy_wrapper_destroy(wrapper);
    wl_event_queue_destroy(queue);
    return found;
}
#endif

std::function<void(const std::string&)> lost_handler;
std::atomic<bool> losing{false};

[[noreturn]] void display_lost(const std::string& reason) {
    // Whatever ends it, the handler runs once: a second report while it
    // saves is the same loss.
    if (!losing.exchange(true) && lost_handler) lost_handler(reason);
    std::_Exit(1);
}

#ifdef GDK_WINDOWING_X11
// Xlib ends the process when this returns; the handler does not return.
int on_x_io_error(Display*) { display_lost("the X server ended the connection"); }
#endif

// The Wayland side of GDK reports a lost compositor as one of these messages
// and then ends the process itself; nothing else is offered to act on it.
bool is_lost_compositor(const char* message) {
    for (const char* start : {"Lost connection to Wayland compositor", "Error reading events from display",
                              "Error flushing display", "dispatching to Wayland display"}) {
        if (message && std::strstr(message, start)) return true;
    }
    return false;
}

// GDK logs through GLib's structured writer; every entry passes here on
// its way to the default writer.
GLogWriterOutput on_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
#ifdef GDK_WINDOWING_WAYLAND
    const char* domain = nullptr;
    const char* message = nullptr;
    for (gsize i = 0; i < count; ++i) {
        if (fields[i].length != -1) continue;  // texts only
        if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = static_cast<const char*>(fields[i].value);
        if (std::strcmp(fields[i].key, "MESSAGE") == 0) message = static_cast<const char*>(fields[i].value);
    }
    if (domain && std::strcmp(domain, "Gdk") == 0 && is_lost_compositor(message) &&
        GDK_IS_WAYLAND_DISPLAY(gdk_display_get_default())) {
        display_lost("the Wayland compositor ended the connection");
    }
#endif
    return g_log_writer_default(level, fields, count, nullptr);
}

void on_display_closed(GdkDisplay*, gboolean is_error, gpointer) {
    if (is_error) display_lost("the display closed");
}

}  // namespace

bool desktop_keeps_above() { return x11_session(); }

bool x11_session() {
#ifdef GDK_WINDOWING_X11
    return GDK_IS_X11_DISPLAY(gdk_display_get_default());
#else
    return false;
#endif
}

RaiseSupport desktop_raise_support() {
    GdkDisplay* display = gdk_display_get_default();
#ifdef GDK_WINDOWING_WAYLAND
    if (GDK_IS_WAYLAND_DISPLAY(display)) {
        return compositor_offers_activation(gdk_wayland_display_get_wl_display(display)) ? RaiseSupport::WithToken
                                                                                         : RaiseSupport::Never;
    }
#endif
    (void)display;
    return RaiseSupport::OnRequest;
}

void watch_display_loss(std::function<void(const std::string& reason)> on_lost) {
    lost_handler = std::move(on_lost);
    GdkDisplay* display = gdk_display_get_default();
    g_signal_connect(display, "closed", G_CALLBACK(on_display_closed), nullptr);
#ifdef GDK_WINDOWING_X11
    if (GDK_IS_X11_DISPLAY(display)) XSetIOErrorHandler(on_x_io_error);
#endif
    g_log_set_writer_func(on_log, nullptr, nullptr);
}

}  // namespace talven::gtk
