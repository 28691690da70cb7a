// The launch command: the installed server package when its manifest is
// sound, otherwise the development workspace through its package manager.

#include "sidecar/sidecar.hpp"

#include "base/env.hpp"
#include "base/files.hpp"
#include "base/text.hpp"

#include <nlohmann/json.hpp>

#include <csignal>
#include <format>
#include <set>
#include <vector>

namespace corvanta::sidecar {

namespace fs = std::filesystem;
using process::Command;

namespace {

// A manifest names two paths; a megabyte is far beyond any real one, and
// reading it costs nothing noticeable at a start.
constexpr size_t kManifestMaxBytes = 1024 * 1024;

// The server package manifest, "entry.json".
struct SidecarEntry {
    std::string server;
    std::string node;
    std::optional<std::string> launcher;  // accepted, not used
};

// A manifest is trusted only when it says one thing unambiguously: a key
// given twice, at any depth, makes it unreadable rather than last-one-wins.
std::optional<SidecarEntry> parse_sidecar_entry(const std::string& text) {
    using json = nlohmann::json;
    std::vector<std::set<std::string>> open_objects;
    bool duplicate = false;
    const json::parser_callback_t watch_keys = [&](int, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::object_start) {
            open_objects.emplace_back();
        } else if (event == json::parse_event_t::object_end) {
            if (!open_objects.empty()) open_objects.pop_back();
        } else if (event == json::parse_event_t::key && !open_objects.empty()) {
            if (!open_objects.back().insert(parsed.get<std::string>()).second) duplicate = true;
        }
        return true;
    };
    const json value = json::parse(text, watch_keys, /*allow_exceptions=*/false);
    if (value.is_discarded() || duplicate || !value.is_object()) return std::nullopt;

    const auto server = value.find("server");
    const auto node = value.find("node");
    if (server == value.end() || !server->is_string() || node == value.end() || !node->is_string()) {
        return std::nullopt;
    }
    SidecarEntry entry{server->get<std::string>(), node->get<std::string>(), std::nullopt};
    if (const auto launcher = value.find("launcher"); launcher != value.end()) {
        if (launcher->is_string())
            entry.launcher = launcher->get<std::string>();
        else if (!launcher->is_null())
            return std::nullopt;
    }
    return entry;
}

bool path_exists(const fs::path& path) {
    std::error_code error;
    return fs::exists(path, error);  // follows symbolic links
}

// The installed package, or nothing when anything about it is off: a broken
// package must never stop a developer's workspace launch, so no reason is kept.
std::optional<Command> production_command(const AppHandle& app) {
    const auto& resources = app.path().resource_dir();
    if (!resources) return std::nullopt;
    const fs::path package = *resources / "corvanta-server";
    const auto manifest = files::read_regular(package / "entry.json", kManifestMaxBytes);
    if (!manifest || !is_valid_utf8(*manifest)) return std::nullopt;
    const auto entry = parse_sidecar_entry(*manifest);
    if (!entry) return std::nullopt;

    const fs::path script = package / entry->server;
    const fs::path runtime = package / entry->node;
    if (!path_exists(script) || !path_exists(runtime)) return std::nullopt;
    if (!script.has_filename() || !script.has_parent_path()) return std::nullopt;

    Command command;
    command.program = runtime;
    command.args = {script.filename().native()};
    command.working_dir = script.parent_path();
    command.env = {{"HOSTNAME", "127.0.0.1"}, {"NODE_ENV", "production"}};
    return command;
}

Result<fs::path> workspace_root() {
    if (const auto root = env::get_utf8("CORVANTA_DESKTOP_WORKSPACE_ROOT");
        root && path_exists(fs::path(*root) / "pnpm-workspace.yaml")) {
        return fs::path(*root);
    }
    std::error_code error;
    const fs::path cwd = fs::current_path(error);
    if (error) return fail(os_error_text(error));
    for (fs::path dir = cwd;; dir = dir.parent_path()) {
        if (path_exists(dir / "pnpm-workspace.yaml")) return dir;
        if (dir == dir.parent_path()) break;
    }
    return fail("Could not find pnpm-workspace.yaml for Corvanta sidecar startup.");
}

Result<Command> development_command() {
    Command command;
    command.working_dir = CORVANTA_TRY(workspace_root());
    command.program = env::get_utf8("CORVANTA_DESKTOP_PNPM").value_or("pnpm");
    command.args = {"--filter", "corvanta", "dev"};
    return command;
}

}  // namespace

Result<Command> build_sidecar_command(const AppHandle& app, const fs::path& data_dir, UniqueFd log_file) {
    const fs::path pgdata = data_dir / "pgdata";
    const fs::path storage = data_dir / "storage";
    CORVANTA_TRY(files::create_directories(pgdata));
    CORVANTA_TRY(files::create_directories(storage));
    // The server runs in another working directory than ours, so a relative
    // data directory would point it at other folders: it gets absolute paths.
    std::error_code error;
    const fs::path base = data_dir.is_absolute() ? fs::path() : fs::current_path(error);
    if (error) return fail(os_error_text(error));
    std::string database_url = std::format("pglite://{}", path_to_text(base / pgdata));
    std::string storage_url =
        std::format("local:{}?base_url=/api/storage&upload_url=/api/storage/upload", path_to_text(base / storage));

    auto production = production_command(app);
    Command command = production ? std::move(*production) : CORVANTA_TRY(development_command());

    // The server and what it starts (the package manager's server, in a
    // development launch) form a group of their own, to be ended as one, out
    // of reach of a terminal's Ctrl+C. The kernel kills the child itself when
    // the thread that spawned it ends, which covers the endings the program
    // cannot handle: SIGKILL, a crash, the toolkit's own exit on a lost
    // display. That thread is the program's lifecycle worker (ProgramState's),
    // for the early start and the page's starts alike: it is made before the
    // application and ends only with the process.
    command.own_process_group = true;
    command.parent_death_signal = SIGKILL;

    command.env.emplace_back("PORT", std::to_string(kSidecarPort));
    command.env.emplace_back("PG_DATABASE_URL", std::move(database_url));
    command.env.emplace_back("STORAGE_URL", std::move(storage_url));

    // Both streams share one open file and offset, so the server's output
    // and errors interleave in the log in the order it wrote them.
    auto copy = log_file.duplicate();
    if (!copy) return fail(std::format("Could not clone sidecar log handle: {}", copy.error()));
    command.output = std::move(*copy);
    command.errors = std::move(log_file);
    return command;
}

}  // namespace corvanta::sidecar
