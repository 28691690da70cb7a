// The program's part in keeping one running copy: bringing the main window
// forward when another start or a link reaches this copy.

#include "program/program.hpp"

#include "corvanta.conf.hpp"

#include <algorithm>

namespace corvanta {

std::string_view main_window_label(const AppHandle& app) {
    return shell::application_context(app).config->main_window.label;
}

void focus_main_window(const AppHandle& app) {
    // Each request may fail, for instance while the window is being closed,
    // and none of that stops the next. Off the UI thread they are posted
    // there in this order; a window that is gone by then is left alone.
    const std::string_view label = main_window_label(app);
    (void)shell::unminimize(app, label);
    (void)shell::show(app, label);
    (void)shell::set_focus(app, label);
}

void second_start_handler(const AppHandle& app, const std::vector<std::string>&, const std::string&) {
    focus_main_window(app);
}

void link_open_handler(const AppHandle& app, const Json& urls) {
    // The page reads the links itself; here they only bring the window forward.
    const bool readable = urls.is_array() && std::ranges::all_of(urls, [](const Json& url) { return url.is_string(); });
    if (readable) focus_main_window(app);
}

}  // namespace corvanta
