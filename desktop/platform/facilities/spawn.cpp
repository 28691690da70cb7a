#include "facilities/spawn.hpp"

#include <glib.h>

#include <string_view>

namespace corvanta::facilities {

Status run_program(const std::vector<std::string>& argv) {
    if (argv.empty()) return fail("No program to run");
    std::vector<char*> args;
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    // GLib's spawn closes every descriptor above 2 in the child before exec,
    // which is what keeps our bus connection and sockets out of the tools.
    gchar* err = nullptr;
    gint wait_status = 0;
    GError* error = nullptr;
    const gboolean started = g_spawn_sync(nullptr, args.data(), nullptr,
                                          static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL),
                                          nullptr, nullptr, nullptr, &err, &wait_status, &error);
    std::string output = err != nullptr ? err : "";
    g_free(err);
    if (!started) {
        std::string text = "Could not run " + argv[0] + ": " + error->message;
        g_error_free(error);
        return fail(std::move(text));
    }
    if (!g_spawn_check_wait_status(wait_status, &error)) {
        while (!output.empty() && (output.back() == '\n' || output.back() == ' ')) output.pop_back();
        std::string text = argv[0] + " failed: " + error->message;
        if (!output.empty()) text += ": " + lossy_utf8(output);
        g_error_free(error);
        return fail(std::move(text));
    }
    return {};
}

}  // namespace corvanta::facilities
