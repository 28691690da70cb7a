// The single-instance service on a real session bus: a private dbus-daemon
// started by the test, and copies of a small program (single_instance_helper)
// that use the facility the way the application does.

#include "facilities/single_instance.hpp"

#include "base/json.hpp"
#include "test/support.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <variant>

namespace corvanta::single_instance {
namespace {

namespace fs = std::filesystem;
using corvanta::testing::TempDir;

TEST(SingleInstanceNames, DeriveTheObjectPathFromTheBusName) {
    struct Case {
        std::string identifier, bus_name, object_path;
    };
    const std::vector<Case> cases = {
        {"app.corvanta.desktop", "app.corvanta.desktop.SingleInstance", "/app/corvanta/desktop/SingleInstance"},
        // Dashes are fine in a bus name but not in an object path.
        {"com.example-co.note-app", "com.example-co.note-app.SingleInstance",
         "/com/example_co/note_app/SingleInstance"},
        {"org.x--y", "org.x--y.SingleInstance", "/org/x__y/SingleInstance"},
    };
    for (const auto& c : cases) {
        const BusNames names = names_for(c.identifier);
        EXPECT_EQ(names.bus_name, c.bus_name);
        EXPECT_EQ(names.object_path, c.object_path);
        EXPECT_TRUE(g_dbus_is_name(names.bus_name.c_str())) << names.bus_name;
        EXPECT_TRUE(g_variant_is_object_path(names.object_path.c_str())) << names.object_path;
    }
}

// ---------------------------------------------------------------------------
// Processes

std::string take_message(GError* error) {
    std::string text = error ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

// A child process with pipes to its standard input and output.
class Process {
public:
    Process(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
            const std::optional<fs::path>& cwd = std::nullopt) {
        GSubprocessLauncher* launcher = g_subprocess_launcher_new(
            static_cast<GSubprocessFlags>(G_SUBPROCESS_FLAGS_STDIN_PIPE | G_SUBPROCESS_FLAGS_STDOUT_PIPE));
        for (const auto& [name, value] : env) g_subprocess_launcher_setenv(launcher, name.c_str(), value.c_str(), TRUE);
        if (cwd) g_subprocess_launcher_set_cwd(launcher, cwd->c_str());
        std::vector<const char*> args;
        for (const auto& arg : argv) args.push_back(arg.c_str());
        args.push_back(nullptr);
        GError* error = nullptr;
        process_ = g_subprocess_launcher_spawnv(launcher, args.data(), &error);
        g_object_unref(launcher);
        if (process_ == nullptr) throw std::runtime_error("could not start " + argv[0] + ": " + take_message(error));
        out_ = g_data_input_stream_new(g_subprocess_get_stdout_pipe(process_));
    }
    ~Process() {
        g_subprocess_force_exit(process_);
        g_subprocess_wait(process_, nullptr, nullptr);
        g_object_unref(out_);
        g_object_unref(process_);
    }
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // The next line the process writes; empty once its output has ended. The
    // test's time limit (CTest) stands for a process that never answers.
    std::string line() {
        gsize length = 0;
        char* text = g_data_input_stream_read_line_utf8(out_, &length, nullptr, nullptr);
        std::string result = text ? std::string(text, length) : "";
        g_free(text);
        return result;
    }

    void send(const std::string& line) {
        const std::string text = line + "\n";
        g_output_stream_write_all(g_subprocess_get_stdin_pipe(process_), text.data(), text.size(), nullptr, nullptr,
                                  nullptr);
    }

    // Waits for the end; the exit status, or -1 when it did not exit normally.
    int wait() {
        g_subprocess_wait(process_, nullptr, nullptr);
        return g_subprocess_get_if_exited(process_) ? g_subprocess_get_exit_status(process_) : -1;
    }

    guint32 pid() const { return static_cast<guint32>(std::stoul(g_subprocess_get_identifier(process_))); }

private:
    GSubprocess* process_ = nullptr;
    GDataInputStream* out_ = nullptr;
};

// A private session bus for one test.
class SingleInstanceBus : public ::testing::Test {
protected:
    static constexpr const char* kIdentifier = "app.corvanta-test.desk-top";

    void SetUp() override {
        bus_ = std::make_unique<Process>(
            std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--print-address=1"},
            std::map<std::string, std::string>{});
        address_ = bus_->line();
        ASSERT_FALSE(address_.empty()) << "dbus-daemon printed no address";
    }

    std::unique_ptr<Process> copy(std::vector<std::string> args, const fs::path& cwd) {
        args.insert(args.begin(), {CORVANTA_SINGLE_INSTANCE_HELPER, kIdentifier});
        return std::make_unique<Process>(
            args, std::map<std::string, std::string>{{"DBUS_SESSION_BUS_ADDRESS", address_}}, cwd);
    }

    // The test's own connection, as any other client of the bus.
    GDBusConnection* client() {
        if (client_ == nullptr) {
            GError* error = nullptr;
            client_ = g_dbus_connection_new_for_address_sync(
                address_.c_str(),
                static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                  G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                nullptr, nullptr, &error);
            if (client_ == nullptr) ADD_FAILURE() << take_message(error);
        }
        return client_;
    }

    // A method of the bus itself; the reply, or the error's text.
    std::variant<Json, std::string> ask_bus(const char* method, GVariant* parameters) {
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_sync(client(), "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                      "org.freedesktop.DBus", method, parameters, nullptr,
                                                      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
        if (reply == nullptr) return take_message(error);
        GVariant* first = g_variant_get_child_value(reply, 0);
        Json value = g_variant_is_of_type(first, G_VARIANT_TYPE_UINT32) ? Json(g_variant_get_uint32(first))
                                                                        : Json(g_variant_print(first, FALSE));
        g_variant_unref(first);
        g_variant_unref(reply);
        return value;
    }

    void TearDown() override {
        if (client_ != nullptr) g_object_unref(client_);
    }

    std::unique_ptr<Process> bus_;
    std::string address_;
    GDBusConnection* client_ = nullptr;
    TempDir dir_;
};

TEST_F(SingleInstanceBus, TheFirstCopyServesAndALaterCopyHandsItsStartOver) {
    const BusNames names = names_for(kIdentifier);
    fs::create_directories(dir_ / "first");
    fs::create_directories(dir_ / "second");
    auto first = copy({}, dir_ / "first");
    ASSERT_EQ(first->line(), "owner");

    // The owner of the name is the first copy, and nobody can take it over,
    // even by asking to replace it.
    EXPECT_EQ(std::get<Json>(ask_bus("GetConnectionUnixProcessID", g_variant_new("(s)", names.bus_name.c_str()))),
              first->pid());
    constexpr guint32 kReplaceExisting = 2, kDoNotQueue = 4, kExists = 3;
    EXPECT_EQ(std::get<Json>(ask_bus("RequestName",
                                     g_variant_new("(su)", names.bus_name.c_str(), kReplaceExisting | kDoNotQueue))),
              kExists);

    auto second = copy({"corvanta://desktop/cloud-connect?status=ok", "--other"}, dir_ / "second");
    EXPECT_EQ(second->line(), "handed-over");
    EXPECT_EQ(second->wait(), 0);
    const Json handed = Json::parse(first->line());
    EXPECT_EQ(handed["args"], Json({CORVANTA_SINGLE_INSTANCE_HELPER, kIdentifier,
                                    "corvanta://desktop/cloud-connect?status=ok", "--other"}));
    EXPECT_EQ(handed["cwd"], (dir_ / "second").native());

    // Any client reaches the method by the names alone, as a command-line
    // call would.
    const auto called = corvanta::testing::run(
        {"gdbus", "call", "--address", address_, "--dest", names.bus_name, "--object-path", names.object_path,
         "--method", std::string(kInterface) + "." + std::string(kMethod), "['/usr/bin/x', 'y']", "/tmp"});
    EXPECT_EQ(called.exit_status, 0) << called.errors;
    EXPECT_EQ(Json::parse(first->line()), (Json{{"args", {"/usr/bin/x", "y"}}, {"cwd", "/tmp"}}));

    // Once the first copy lets the name go, the next start owns it at once.
    first->send("release");
    ASSERT_EQ(first->line(), "released");
    const auto owner = ask_bus("GetNameOwner", g_variant_new("(s)", names.bus_name.c_str()));
    EXPECT_TRUE(std::holds_alternative<std::string>(owner)) << "still owned";
    auto third = copy({}, dir_ / "second");
    EXPECT_EQ(third->line(), "owner");
}

TEST_F(SingleInstanceBus, WhatCannotTravelAsTextArrivesReplacedOrEmpty) {
    auto first = copy({}, dir_.path());
    ASSERT_EQ(first->line(), "owner");

    // A bus string is UTF-8: a byte that is not arrives as U+FFFD, and a
    // working directory that is not UTF-8 is sent as unknown.
    const fs::path odd_dir = dir_ / "caf\xe9";
    fs::create_directories(odd_dir);
    auto second = copy({"caf\xe9"}, odd_dir);
    EXPECT_EQ(second->line(), "handed-over");
    EXPECT_EQ(second->wait(), 0);
    const Json handed = Json::parse(first->line());
    EXPECT_EQ(handed["args"].back(), "caf\xef\xbf\xbd");
    EXPECT_EQ(handed["cwd"], "");
}

TEST(SingleInstanceNoBus, ACopyGoesOnAloneWhenTheBusCannotBeReached) {
    TempDir dir;
    Process copy({CORVANTA_SINGLE_INSTANCE_HELPER, "app.corvanta.desktop"},
                 {{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").native()}});
    EXPECT_TRUE(copy.line().starts_with("unavailable: "));
    EXPECT_EQ(copy.wait(), 0);
}

}  // namespace
}  // namespace corvanta::single_instance
