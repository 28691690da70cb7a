// The application as the program builds and runs it: the builder that
// records facilities, commands and the menu, and the app that owns the shell.

#include "shell_impl.hpp"

#include "corvanta.conf.hpp"
#include "desktop.hpp"
#include "ui_thread.hpp"
#include "web_context.hpp"

#include "base/env.hpp"
#include "base/log.hpp"

#include <algorithm>
#include <future>

namespace corvanta::shell {

namespace {

// The program reads no options of its own, so the arguments are taken from
// the process rather than threaded through main.
std::vector<std::string> read_process_arguments() {
    std::vector<std::string> args;
    gchar* contents = nullptr;
    gsize length = 0;
    if (g_file_get_contents("/proc/self/cmdline", &contents, &length, nullptr)) {
        for (std::string_view rest(contents, length); !rest.empty();) {
            const size_t end = rest.find('\0');
            args.emplace_back(rest.substr(0, end));
            rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
        }
        g_free(contents);
    }
    if (args.empty()) args.emplace_back("corvanta-desktop");
    return args;
}

}  // namespace

Builder& Builder::menu(MenuBuilder builder) {
    menu_builder_ = std::move(builder);
    return *this;
}

Builder& Builder::on_menu_event(MenuEventHandler handler) {
    menu_handler_ = std::move(handler);
    return *this;
}

Builder& Builder::plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}

Builder& Builder::after_plugins(StartStep step) {
    after_plugins_ = std::move(step);
    return *this;
}

Builder& Builder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}

Builder& Builder::commands(std::vector<Command> commands) {
    std::ranges::move(commands, std::back_inserter(program_commands_));
    return *this;
}

std::vector<std::string> Builder::served_commands() const {
    std::vector<std::string> names;
    for (const auto& [name, handler] : command_table(plugins_, program_commands_)) names.push_back(name);
    return names;
}

Result<App> Builder::build(Context context) {
    std::vector<std::string> args = read_process_arguments();
    // The driver's flag belongs to the test build alone; the program itself takes no options.
    const bool automation = kBuildVariant.automation && std::ranges::find(args, "--automation") != args.end();
    const auto web_data = confinement::web_data_folders(PathService::discover(), context.config->identifier);
    // Before the probe's thread, which reads the environment.
    if (web_data) narrow_engine_cache_home(web_data->cache);
    // The probe starts a process and waits for it. It runs while the rest
    // of the start does, but only in the running copy: a second start hands
    // over and ends inside the plugins, and starts no process of its own.
    auto probe_confinement = [paths = PathService::discover(), web_data] {
        try {
            confinement::Sources sources{.search_path = paths.search_path()};
            if (web_data) sources.engine_folders = {web_data->data, web_data->cache};
            if (const auto display = env::get("WAYLAND_DISPLAY"); display && !display->empty())
                sources.engine_wayland_socket = env::get("XDG_RUNTIME_DIR").value_or("") + "/" + *display;
            return confinement::decide(sources);
        } catch (const std::exception& error) {
            return confinement::Decision{.reason = error.what()};
        }
    };
    adopt_ui_thread();
    if (!gtk_init_check(nullptr, nullptr)) return fail("cannot open the display");
    adopt_desktop_identity(context.config->identifier);
    auto shell = std::make_unique<Shell>(context, std::move(plugins_), std::move(program_commands_), std::move(setup_),
                                         std::move(args), automation);
    // Before the plugins start: the server may be on its way from then on.
    shell->end_on_signals();
    if (menu_builder_) {
        shell->set_menu(CORVANTA_TRY(menu_builder_(shell->handle())), std::move(menu_handler_));
    }
    CORVANTA_TRY(shell->init_plugins());
    // Only the running copy gets this far: a second start has handed over.
    if (after_plugins_) after_plugins_(shell->handle());
    shell->confine_with(std::async(std::launch::async, std::move(probe_confinement)));
    follow_color_scheme();
    return App(std::move(shell));
}

App::App(std::unique_ptr<Shell> shell) : shell_(std::move(shell)) {}
App::App(App&&) noexcept = default;
App::~App() = default;

AppHandle App::handle() const { return shell_->handle(); }

void App::run(ExitHook exit_hook) { shell_->run(std::move(exit_hook)); }

}  // namespace corvanta::shell
