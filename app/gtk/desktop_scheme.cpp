#include "gtk/desktop_scheme.h"

#include <optional>

#include <gio/gio.h>
#include <gtk/gtk.h>

namespace talven::gtk {

namespace {

constexpr const char* PORTAL_NAME = "org.freedesktop.portal.Desktop";
constexpr const char* PORTAL_PATH = "/org/freedesktop/portal/desktop";
constexpr const char* SETTINGS_IFACE = "org.freedesktop.portal.Settings";
constexpr const char* APPEARANCE = "org.freedesktop.appearance";
constexpr const char* COLOR_SCHEME = "color-scheme";

bool gtk_prefers_dark_at_start = false;
// The portal's answer: dark or light; empty without a portal or when the
// desktop states no preference (0).
std::optional<bool> portal_prefers_dark;
std::function<void()> changed;

// The portal's value, possibly wrapped in variants (Read wraps it twice):
// 1 prefers dark, 2 prefers light, 0 no preference.
std::optional<bool> scheme_of(GVariant* value) {
    GVariant* v = g_variant_ref(value);
    while (g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
        GVariant* inner = g_variant_get_variant(v);
        g_variant_unref(v);
        v = inner;
    }
    std::optional<bool> dark;
    if (g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
        const guint32 scheme = g_variant_get_uint32(v);
        if (scheme == 1) dark = true;
        if (scheme == 2) dark = false;
    }
    g_variant_unref(v);
    return dark;
}

void take(std::optional<bool> dark) {
    const bool before = desktop_prefers_dark();
    portal_prefers_dark = dark;
    if (desktop_prefers_dark() != before && changed) changed();
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params,
                        gpointer) {
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(params, "(&s&sv)", &ns, &key, &value);
    if (g_strcmp0(ns, APPEARANCE) == 0 && g_strcmp0(key, COLOR_SCHEME) == 0) take(scheme_of(value));
    g_variant_unref(value);
}

void on_read(GObject* source, GAsyncResult* result, gpointer) {
    GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
    if (!reply) return;  // no portal, or one without the setting
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    take(scheme_of(value));
    g_variant_unref(value);
    g_variant_unref(reply);
}

void on_bus(GObject*, GAsyncResult* result, gpointer) {
    GDBusConnection* bus = g_bus_get_finish(result, nullptr);
    if (!bus) return;  // no session bus: GTK's setting stands
    // The connection lives as long as the process, as does the subscription.
    g_dbus_connection_signal_subscribe(bus, PORTAL_NAME, SETTINGS_IFACE, "SettingChanged", PORTAL_PATH, APPEARANCE,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, nullptr, nullptr);
    g_dbus_connection_call(bus, PORTAL_NAME, PORTAL_PATH, SETTINGS_IFACE, "Read",
                           g_variant_new("(ss)", APPEARANCE, COLOR_SCHEME), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NO_AUTO_START, -1, nullptr, on_read, nullptr);
}

}  // namespace

void watch_desktop_scheme(std::function<void()> on_change) {
    gboolean dark = FALSE;
    g_object_get(gtk_settings_get_default(), "gtk-application-prefer-dark-theme", &dark, nullptr);
    gtk_prefers_dark_at_start = dark;
    changed = std::move(on_change);
    // Only a bus the session has: without one GLib would start a bus of its
    // own just for this.
    const char* runtime = g_getenv("XDG_RUNTIME_DIR");
    gchar* user_bus = runtime ? g_build_filename(runtime, "bus", nullptr) : nullptr;
    const bool has_bus = g_getenv("DBUS_SESSION_BUS_ADDRESS") || (user_bus && g_file_test(user_bus, G_FILE_TEST_EXISTS));
    g_free(user_bus);
    if (has_bus) g_bus_get(G_BUS_TYPE_SESSION, nullptr, on_bus, nullptr);
}

bool desktop_prefers_dark() { return portal_prefers_dark.value_or(gtk_prefers_dark_at_start); }

}  // namespace talven::gtk
