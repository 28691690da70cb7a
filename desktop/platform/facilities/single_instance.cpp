#include "facilities/single_instance.hpp"

#include "base/log.hpp"
#include "base/text.hpp"
#include "gobject/ownership.hpp"

#include <gio/gio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <format>
#include <thread>

namespace corvanta::single_instance {

namespace {

// RequestName's flag and answers, from the message bus specification.
constexpr guint32 kDoNotQueue = 4;
constexpr guint32 kPrimaryOwner = 1;
constexpr guint32 kExists = 3;
constexpr guint32 kAlreadyOwner = 4;

constexpr char kIntrospection[] =
    "<node>"
    "  <interface name='org.SingleInstance.DBus'>"
    "    <method name='ExecuteCallback'>"
    "      <arg type='as' name='args' direction='in'/>"
    "      <arg type='s' name='cwd' direction='in'/>"
    "    </method>"
    "  </interface>"
    "</node>";

GDBusInterfaceInfo* interface_info() {
    // Parsed once and kept for the life of the process, as GDBus expects of
    // the info behind a registered object.
    static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    return node->interfaces[0];
}

[[nodiscard]] VariantPtr bus_call(GDBusConnection* connection, const char* method, GVariant* parameters,
                                  const GVariantType* reply, GError** error) {
    return VariantPtr(g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                  "org.freedesktop.DBus", method, parameters, reply,
                                                  G_DBUS_CALL_FLAGS_NONE, -1, nullptr, error));
}

// Our own connection rather than the process's shared one: the shared one
// ends the process when the bus goes away, and we want to close ours at exit
// without pulling it from under anyone else.
[[nodiscard]] GObjectPtr<GDBusConnection> connect_session_bus(GError** error) {
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, error);
    if (address == nullptr) return {};
    auto connection = GObjectPtr<GDBusConnection>::adopt(g_dbus_connection_new_for_address_sync(
        address,
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, error));
    g_free(address);
    return connection;
}

void hand_over(GDBusConnection* connection, const BusNames& names, const std::vector<std::string>& args,
               const std::string& cwd) {
    GVariantBuilder list;
    g_variant_builder_init(&list, G_VARIANT_TYPE_STRING_ARRAY);
    for (const std::string& arg : args) g_variant_builder_add(&list, "s", lossy_utf8(arg).c_str());
    // The running copy's answer carries nothing; a failure to reach it
    // leaves this copy nothing else to do either.
    GError* error = nullptr;
    const VariantPtr reply(g_dbus_connection_call_sync(
        connection, names.bus_name.c_str(), names.object_path.c_str(), kInterface.data(), kMethod.data(),
        g_variant_new("(ass)", &list, lossy_utf8(cwd).c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
    g_clear_error(&error);
}

}  // namespace

BusNames names_for(std::string_view identifier) {
    BusNames names;
    names.bus_name = std::string(identifier) + ".SingleInstance";
    names.object_path = "/" + names.bus_name;
    std::ranges::replace(names.object_path, '.', '/');
    std::ranges::replace(names.object_path, '-', '_');
    return names;
}

std::string working_directory() {
    std::string buffer(256, '\0');
    while (getcwd(buffer.data(), buffer.size()) == nullptr) {
        if (errno != ERANGE) return "";
        buffer.resize(buffer.size() * 2);
    }
    buffer.resize(buffer.find('\0'));
    if (!g_utf8_validate(buffer.data(), static_cast<gssize>(buffer.size()), nullptr)) return "";
    return buffer;
}

// ---------------------------------------------------------------------------
// The running copy's service

struct Service::Impl {
    GObjectPtr<GDBusConnection> connection;
    std::string bus_name;
    Callback callback;
    guint registration = 0;
    // Method calls are dispatched to the context that was the thread default
    // when the object was registered; this one is run by our own thread.
    GMainContext* context = g_main_context_new();
    GMainLoop* loop = g_main_loop_new(context, FALSE);
    std::thread thread;
    bool released = false;

    ~Impl() {
        if (registration != 0) g_dbus_connection_unregister_object(connection.get(), registration);
        if (connection) g_dbus_connection_close_sync(connection.get(), nullptr, nullptr);
        g_main_loop_unref(loop);
        g_main_context_unref(context);
    }

    static void on_method_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                               GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        // GDBus has already checked the call against the interface: (as, s).
        const gchar** list = nullptr;
        const gchar* cwd = nullptr;
        g_variant_get(parameters, "(^a&s&s)", &list, &cwd);
        std::vector<std::string> args;
        for (const gchar** arg = list; arg != nullptr && *arg != nullptr; ++arg) args.emplace_back(*arg);
        g_free(list);
        // No exception may unwind into GDBus; the caller is answered either way.
        try {
            static_cast<Impl*>(self)->callback(std::move(args), cwd);
        } catch (const std::exception& error) {
            log_line(std::format("Handling a second start failed: {}", error.what()));
        } catch (...) {
            log_line("Handling a second start failed");
        }
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }
};

Service::Service(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Service::~Service() { release(); }

void Service::release() {
    if (impl_->released) return;
    impl_->released = true;
    // The name goes first, so a copy started right after (a restart) owns it.
    GError* error = nullptr;
    (void)bus_call(impl_->connection.get(), "ReleaseName", g_variant_new("(s)", impl_->bus_name.c_str()),
                   G_VARIANT_TYPE("(u)"), &error);
    g_clear_error(&error);
    g_dbus_connection_unregister_object(impl_->connection.get(), impl_->registration);
    impl_->registration = 0;
    g_main_loop_quit(impl_->loop);
    if (impl_->thread.joinable()) impl_->thread.join();
}

Start start(const BusNames& names, const std::vector<std::string>& args, const std::string& cwd, Callback callback) {
    GError* error = nullptr;
    auto bus = connect_session_bus(&error);
    if (!bus) return Unavailable{take_message(error)};

    auto impl = std::make_unique<Service::Impl>();
    impl->connection = std::move(bus);
    GDBusConnection* connection = impl->connection.get();
    impl->bus_name = names.bus_name;
    impl->callback = std::move(callback);

    // The object is there before the name is ours, so no caller that finds
    // the name can reach an empty path.
    static const GDBusInterfaceVTable vtable{Service::Impl::on_method_call, nullptr, nullptr, {}};
    g_main_context_push_thread_default(impl->context);
    impl->registration = g_dbus_connection_register_object(connection, names.object_path.c_str(), interface_info(),
                                                           &vtable, impl.get(), nullptr, &error);
    g_main_context_pop_thread_default(impl->context);
    if (impl->registration == 0) return Unavailable{take_message(error)};

    // Asked for directly rather than through the name-owning helpers, whose
    // "lost" report does not tell a taken name from a failed request; only
    // the first means another copy is there to call.
    const VariantPtr reply =
        bus_call(connection, "RequestName", g_variant_new("(su)", names.bus_name.c_str(), kDoNotQueue),
                 G_VARIANT_TYPE("(u)"), &error);
    if (!reply) return Unavailable{take_message(error)};
    guint32 answer = 0;
    g_variant_get(reply.get(), "(u)", &answer);

    if (answer == kPrimaryOwner || answer == kAlreadyOwner) {
        Service::Impl* running = impl.get();
        impl->thread = std::thread([running] {
            g_main_context_push_thread_default(running->context);
            g_main_loop_run(running->loop);
            g_main_context_pop_thread_default(running->context);
        });
        return std::make_unique<Service>(std::move(impl));
    }
    if (answer == kExists) {
        g_dbus_connection_unregister_object(connection, impl->registration);
        impl->registration = 0;
        hand_over(connection, names, args, cwd);
        return HandedOver{};
    }
    return Unavailable{"the session bus refused the name " + names.bus_name};
}

}  // namespace corvanta::single_instance
