// The program's part in keeping one running copy: bringing the main window
// forward when another start or a link reaches this copy.

#include "lib/lib.hpp"

#include <algorithm>

namespace corvanta {

namespace {

constexpr std::string_view kMainWindow = "main";

}  // namespace

void focus_main_window(const shell::AppHandle& app) {
    // Each request may fail, for instance while the window is being closed,
    // and none of that stops the next. Off the UI thread they are posted
    // there in this order; a window that is gone by then is left alone.
    (void)shell::unminimize(app, kMainWindow);
    (void)shell::show(app, kMainWindow);
    (void)shell::set_focus(app, kMainWindow);
}

void second_start_handler(const shell::AppHandle& app, const std::vector<std::string>&, const std::string&) {
    focus_main_window(app);
}

void link_open_handler(const shell::AppHandle& app, const Json& urls) {
    // The page reads the links itself; here they only bring the window forward.
    const bool readable = urls.is_array() && std::ranges::all_of(urls, [](const Json& url) { return url.is_string(); });
    if (readable) focus_main_window(app);
}

}  // namespace corvanta
