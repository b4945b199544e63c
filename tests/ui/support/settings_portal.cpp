// Stands in for the desktop's settings portal on a test's own session bus:
// org.freedesktop.portal.Settings at /org/freedesktop/portal/desktop with one
// setting, org.freedesktop.appearance color-scheme. Each line on stdin ("0",
// "1" or "2") sets it and announces the change with SettingChanged. Prints
// "ready" once it owns the portal's name.
//   DBUS_SESSION_BUS_ADDRESS=... window_settings_portal 1
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gio/gio.h>

namespace {

// GDBus takes the signatures from this description and rejects calls whose arguments do not match
// it before they reach on_call, which can therefore unpack two strings without checking.
constexpr const char* XML = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <method name="ReadOne"><arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="v" direction="out"/></method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// The current setting, first from the command line and then from stdin. The handlers that use it
// all run on the main loop's thread, so it needs no lock.
guint32 scheme = 0;
GDBusConnection* bus = nullptr;

bool is_ours(const gchar* ns, const gchar* key) {
    return g_strcmp0(ns, "org.freedesktop.appearance") == 0 && g_strcmp0(key, "color-scheme") == 0;
}

void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant* params,
             GDBusMethodInvocation* call, gpointer) {
    const gchar* ns = nullptr;
    const gchar* key = nullptr;
    // "&s" lends pointers into params, so neither string is freed here.
    g_variant_get(params, "(&s&s)", &ns, &key);
    if (!is_ours(ns, key)) {
        g_dbus_method_invocation_return_dbus_error(call, "org.freedesktop.portal.Error.NotFound", "no such setting");
        return;
    }
    // The new value is a floating reference that the variant around it takes over, so nothing is
    // released here. With scheme 1, ReadOne answers (<uint32 1>) and Read answers (<<uint32 1>>).
    GVariant* value = g_variant_new_uint32(scheme);
    // Read answers the value wrapped once more, as the portal does.
    if (g_strcmp0(method, "Read") == 0) value = g_variant_new_variant(value);
    g_dbus_method_invocation_return_value(call, g_variant_new("(v)", value));
}

// The interface declares a single property, version, so the name asked for is not looked at.
GVariant* on_get(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**, gpointer) {
    return g_variant_new_uint32(2);
}

gboolean on_line(GIOChannel* in, GIOCondition, gpointer) {
    gchar* line = nullptr;
    // End of input counts as not normal, so closing the pipe ends the process.
    if (g_io_channel_read_line(in, &line, nullptr, nullptr, nullptr) != G_IO_STATUS_NORMAL) std::exit(0);
    // Text that is not a number gives 0.
    scheme = static_cast<guint32>(std::atoi(line));
    g_free(line);
    g_dbus_connection_emit_signal(bus, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Settings",
                                  "SettingChanged",
                                  g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme",
                                                g_variant_new_uint32(scheme)),
                                  nullptr);
    // The signal is pushed out before "set" is printed, so a test that reads that line knows the
    // change has left this process.
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    std::printf("set %u\n", scheme);
    std::fflush(stdout);
    return G_SOURCE_CONTINUE;
}

void on_name(GDBusConnection*, const gchar*, gpointer) {
    std::printf("ready\n");
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1) scheme = static_cast<guint32>(std::atoi(argv[1]));
    bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return 2;
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(XML, nullptr);
    static const GDBusInterfaceVTable vtable = {on_call, on_get, nullptr, {}};
    // The object is registered before the name is requested, so a client that sees the name appear
    // finds the object there.
    g_dbus_connection_register_object(bus, "/org/freedesktop/portal/desktop", node->interfaces[0], &vtable, nullptr,
                                      nullptr, nullptr);
    g_bus_own_name_on_connection(bus, "org.freedesktop.portal.Desktop", G_BUS_NAME_OWNER_FLAGS_NONE, on_name, nullptr,
                                 nullptr, nullptr);
    GIOChannel* in = g_io_channel_unix_new(0);
    // G_IO_HUP wakes on_line when the other end closes stdin, even with no data waiting.
    g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP), on_line, nullptr);
    g_main_loop_run(g_main_loop_new(nullptr, FALSE));
    return 0;
}
