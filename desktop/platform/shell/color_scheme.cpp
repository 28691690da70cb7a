// Desktops switch to a dark style through the appearance setting that the
// settings portal serves on the session bus, not through the name of the GTK
// theme, and GTK 3 does not read it itself. We read it, follow its changes
// and pass it on as GTK's dark-theme preference: the menu bar, the About box
// and the web views' prefers-color-scheme all follow that preference.

#include "desktop.hpp"

#include "gobject/ownership.hpp"

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <memory>
#include <string_view>

namespace corvanta::shell {

namespace {

constexpr char kPortal[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettings[] = "org.freedesktop.portal.Settings";
constexpr char kAppearance[] = "org.freedesktop.appearance";
constexpr char kColorScheme[] = "color-scheme";
constexpr char kPreferDarkTheme[] = "gtk-application-prefer-dark-theme";

// The values of the colour-scheme setting; 0 is "no preference".
constexpr guint32 kPreferDark = 1;
constexpr guint32 kPreferLight = 2;

// Lives as long as the process: the program ends without tearing down, and
// the bus may call back at any time until then. Touched on the UI thread
// alone, whose main context the connection was made in.
struct Follower {
    GDBusConnection* bus = nullptr;
    // GTK's own preference (its settings file, or the desktop's XSETTINGS),
    // for when the portal states none or goes away.
    gboolean gtk_default = FALSE;
    // Bumped by every change heard: the answer to a read that was asked
    // before the latest change would otherwise undo it.
    unsigned changes = 0;
    // Each switch makes GTK reload its style sheets, which takes the UI thread
    // milliseconds; a portal that sends changes faster than that would keep it
    // from everything else. So a change only records the preference, and the
    // latest one is applied once the main loop comes round.
    gboolean wanted_dark = FALSE;
    guint apply_source = 0;
};

Follower& follower() {
    static Follower* const instance = new Follower;
    return *instance;
}

gboolean apply_wanted(gpointer) {
    Follower& state = follower();
    state.apply_source = 0;
    GtkSettings* settings = gtk_settings_get_default();
    gboolean current = FALSE;
    g_object_get(settings, kPreferDarkTheme, &current, nullptr);
    if (current != state.wanted_dark) g_object_set(settings, kPreferDarkTheme, state.wanted_dark, nullptr);
    return G_SOURCE_REMOVE;
}

void prefer_dark(gboolean dark) {
    Follower& state = follower();
    state.wanted_dark = dark;
    // At the default priority, not an idle one: during a flood the bus's own
    // deliveries are always ready, and the latest preference must still show
    // within a turn of the loop.
    if (state.apply_source == 0)
        state.apply_source = g_idle_add_full(G_PRIORITY_DEFAULT, apply_wanted, nullptr, nullptr);
}

// `value` as the portal sends it: a uint32 in a variant, in two for the
// older Read, which wraps its answer once more. Anything else, or no value,
// leaves the choice to GTK.
void apply(GVariant* value) {
    VariantPtr inner(value != nullptr ? g_variant_ref(value) : nullptr);
    while (inner && g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_VARIANT)) {
        inner.reset(g_variant_get_variant(inner.get()));
    }
    gboolean dark = follower().gtk_default;
    if (inner && g_variant_is_of_type(inner.get(), G_VARIANT_TYPE_UINT32)) {
        const guint32 scheme = g_variant_get_uint32(inner.get());
        if (scheme == kPreferDark) dark = TRUE;
        if (scheme == kPreferLight) dark = FALSE;
    }
    prefer_dark(dark);
}

struct Read {
    // ReadOne first; portals older than version 2 have Read alone.
    bool one;
    unsigned changes;
};

void read_color_scheme(bool one);

void on_read(GObject* bus, GAsyncResult* result, gpointer data) {
    const std::unique_ptr<Read> read(static_cast<Read*>(data));
    GError* error = nullptr;
    const VariantPtr reply(g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error));
    if (!reply) {
        const bool retry = read->one && g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD);
        g_clear_error(&error);
        // Any other failure (the setting is unknown to this portal, say) means no preference.
        if (retry) return read_color_scheme(false);
        if (read->changes == follower().changes) apply(nullptr);
        return;
    }
    if (read->changes == follower().changes) apply(VariantPtr(g_variant_get_child_value(reply.get(), 0)).get());
}

void read_color_scheme(bool one) {
    Follower& state = follower();
    g_dbus_connection_call(state.bus, kPortal, kPortalPath, kSettings, one ? "ReadOne" : "Read",
                           g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, on_read, new Read{one, state.changes});
}

void on_setting_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        gpointer) {
    if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
    const gchar* group = nullptr;
    const gchar* key = nullptr;
    GVariant* value = nullptr;
    g_variant_get(parameters, "(&s&s@v)", &group, &key, &value);
    const VariantPtr owned(value);
    if (std::string_view(group) == kAppearance && std::string_view(key) == kColorScheme) {
        ++follower().changes;
        apply(owned.get());
    }
}

void on_portal_appeared(GDBusConnection*, const gchar*, const gchar*, gpointer) { read_color_scheme(true); }

void on_portal_vanished(GDBusConnection*, const gchar*, gpointer) {
    ++follower().changes;
    apply(nullptr);
}

void on_connected(GObject*, GAsyncResult* result, gpointer) {
    GError* error = nullptr;
    GDBusConnection* bus = g_dbus_connection_new_for_address_finish(result, &error);
    // Without a session bus there is no portal either; the single-instance
    // service has said already that the bus is missing.
    if (bus == nullptr) {
        g_clear_error(&error);
        return;
    }
    Follower& state = follower();
    state.bus = bus;
    g_dbus_connection_signal_subscribe(bus, kPortal, kSettings, "SettingChanged", kPortalPath, kAppearance,
                                       G_DBUS_SIGNAL_FLAGS_NONE, on_setting_changed, nullptr, nullptr);
    // The portal is started on demand where the desktop provides one, and
    // may come and go; every time it appears its value is read afresh.
    g_bus_watch_name_on_connection(bus, kPortal, G_BUS_NAME_WATCHER_FLAGS_AUTO_START, on_portal_appeared,
                                   on_portal_vanished, nullptr, nullptr);
}

}  // namespace

void follow_color_scheme() {
    Follower& state = follower();
    g_object_get(gtk_settings_get_default(), kPreferDarkTheme, &state.gtk_default, nullptr);
    // A connection of our own: the process's shared one ends the program
    // when the bus goes away.
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (address == nullptr) {
        g_clear_error(&error);
        return;
    }
    g_dbus_connection_new_for_address(address,
                                      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                      nullptr, nullptr, on_connected, nullptr);
    g_free(address);
}

}  // namespace corvanta::shell
