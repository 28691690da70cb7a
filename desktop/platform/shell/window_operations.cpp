// Window operations for the program's own code, addressed by label.

#include "shell_impl.hpp"

#include "present.hpp"
#include "ui_thread.hpp"

#include <format>

namespace corvanta::shell {

namespace {

// Runs a window request on the UI thread; from elsewhere it is posted and
// reported as done, since nobody waits for its outcome.
Status with_window(const AppHandle& app, std::string_view label, std::function<void(Window&)> request) {
    Shell* shell = shell_of(app);
    if (!shell) return fail("no running shell");
    if (on_ui_thread()) {
        Window* window = shell->find_window(label);
        if (!window) return fail(std::format("window not found: {}", label));
        request(*window);
        return {};
    }
    post_to_ui_thread([shell, label = std::string(label), request = std::move(request)] {
        if (Window* window = shell->find_window(label)) request(*window);
    });
    return {};
}

}  // namespace

bool has_webview_window(const AppHandle& app, std::string_view label) {
    Shell* shell = shell_of(app);
    return shell && on_ui_thread() && shell->find_window(label) != nullptr;
}

Status set_decorations(const AppHandle& app, std::string_view label, bool decorated) {
    return with_window(app, label,
                       [decorated](Window& window) { gtk_window_set_decorated(window.gtk_window(), decorated); });
}

Status unminimize(const AppHandle& app, std::string_view label) {
    return with_window(app, label, [](Window& window) { gtk_window_deiconify(window.gtk_window()); });
}

Status show(const AppHandle& app, std::string_view label) {
    return with_window(app, label, [](Window& window) { gtk_widget_show(GTK_WIDGET(window.gtk_window())); });
}

Status set_focus(const AppHandle& app, std::string_view label) {
    return with_window(app, label, [](Window& window) { present_now(window.gtk_window()); });
}

}  // namespace corvanta::shell
