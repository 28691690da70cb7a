#include "window.hpp"

#include "acceleration.hpp"
#include "base/log.hpp"
#include "corvanta.conf.hpp"
#include "facilities/opener.hpp"
#include "ui_thread.hpp"

extern "C" {
#include "icons/window_icon_resource.h"
}

#include <format>

namespace corvanta::shell {

namespace {

// The program's icon for every window of it (and for the About box, which
// shows the default icon), compiled in so that it shows without an
// installed icon theme. Window managers pick the size they draw.
void set_default_window_icon() {
    static const bool done = [] {
        corvanta_window_icon_register_resource();
        GList* icons = nullptr;
        for (int size : {128, 64, 48, 32, 16}) {
            const std::string path = std::format("/app/corvanta/desktop/window-icon/{0}x{0}.png", size);
            GError* error = nullptr;
            if (GdkPixbuf* icon = gdk_pixbuf_new_from_resource(path.c_str(), &error)) {
                icons = g_list_append(icons, icon);
            } else {
                log_line(std::format("Could not load the window icon {}: {}", path, take_message(error)));
            }
        }
        gtk_window_set_default_icon_list(icons);
        g_list_free_full(icons, g_object_unref);
        return true;
    }();
    (void)done;
}

WebKitHardwareAccelerationPolicy engine_policy(acceleration::Policy policy) {
    switch (policy) {
        case acceleration::Policy::always: return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
        case acceleration::Policy::never: return WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER;
        case acceleration::Policy::on_demand: return WEBKIT_HARDWARE_ACCELERATION_POLICY_ON_DEMAND;
    }
    return WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS;
}

// The machine does not change while the program runs: decided once, and
// said once when it departs from the engine's default or sets a request
// aside, so that a report of slow drawing shows which way the view draws.
const acceleration::Decision& rendering_decision() {
    static const acceleration::Decision decision = [] {
        const auto facts = acceleration::read_facts(acceleration::system_sources());
        auto decided = acceleration::decide(facts);
        const bool set_aside = facts.requested && !acceleration::parse(*facts.requested);
        if (decided.policy != acceleration::Policy::always || set_aside) {
            log_line(std::format("Hardware acceleration {}: {}", acceleration::name(decided.policy), decided.reason));
        }
        return decided;
    }();
    return decision;
}

}  // namespace

Window::Window(const config::WindowConfig& settings, Options options)
    : label_(settings.label), on_destroyed_(std::move(options.on_destroyed)) {
    set_default_window_icon();
    auto content = GObjectPtr<WebKitUserContentManager>::adopt(webkit_user_content_manager_new());
    WebKitUserScript* script =
        webkit_user_script_new(options.bridge_script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content.get(), script);
    webkit_user_script_unref(script);

    webview_ = GObjectPtr<WebKitWebView>::adopt(WEBKIT_WEB_VIEW(
        g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", options.web_context, "user-content-manager", content.get(),
                     "is-controlled-by-automation", options.automation ? TRUE : FALSE, nullptr)));

    // Set before the first load, so the web process starts in the mode it keeps.
    webkit_settings_set_hardware_acceleration_policy(webkit_web_view_get_settings(webview_.get()),
                                                     engine_policy(rendering_decision().policy));

    // WebDriver has no console log for this engine; a driven test build
    // writes the page's console lines to the program's output (the engine
    // puts them on standard error, whatever the setting's name says).
    if (options.automation)
        webkit_settings_set_enable_write_console_messages_to_stdout(webkit_web_view_get_settings(webview_.get()), TRUE);

    // A toplevel belongs to GTK until it is destroyed; our reference keeps
    // the object readable until this Window goes.
    window_ = GObjectPtr<GtkWindow>::ref(GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
    GtkWindow* window = window_.get();
    gtk_window_set_title(window, std::string(settings.title).c_str());
    gtk_window_set_default_size(window, settings.width, settings.height);
    GdkGeometry hints{};
    hints.min_width = settings.min_width;
    hints.min_height = settings.min_height;
    gtk_window_set_geometry_hints(window, nullptr, &hints, GDK_HINT_MIN_SIZE);
    gtk_window_set_resizable(window, settings.resizable);
    gtk_window_set_decorated(window, settings.decorations);

    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
    if (options.menu_bar) gtk_box_pack_start(GTK_BOX(box), options.menu_bar, FALSE, FALSE, 0);
    gtk_box_pack_end(GTK_BOX(box), GTK_WIDGET(webview_.get()), TRUE, TRUE, 0);
    gtk_container_add(GTK_CONTAINER(window), box);

    signals_.connect(webview_.get(), "button-press-event", on_button_press, this);
    signals_.connect(webview_.get(), "load-changed", on_load_changed, this);
    signals_.connect(webview_.get(), "decide-policy", on_decide_policy, this);
    signals_.connect(window, "window-state-event", on_window_state, this);
    signals_.connect(window, "destroy", on_destroy, this);
}

Window::~Window() {
    if (last_press_) gdk_event_free(last_press_);
}

void Window::load(const std::string& url) { webkit_web_view_load_uri(webview_.get(), url.c_str()); }

void Window::show(bool focus) {
    gtk_widget_show_all(GTK_WIDGET(window_.get()));
    if (focus) gtk_window_present(window_.get());
}

void Window::evaluate(const std::string& script) {
    assert_ui_thread();
    webkit_web_view_evaluate_javascript(webview_.get(), script.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
                                        nullptr);
}

gboolean Window::on_button_press(GtkWidget*, GdkEvent* event, gpointer self) {
    auto* window = static_cast<Window*>(self);
    if (window->last_press_) gdk_event_free(window->last_press_);
    window->last_press_ = gdk_event_copy(event);
    return FALSE;
}

gboolean Window::on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
    auto* window = static_cast<Window*>(self);
    window->maximized_ = (event->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
    window->minimized_ = (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
    return FALSE;
}

void Window::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    if (event != WEBKIT_LOAD_COMMITTED) return;
    auto* window = static_cast<Window*>(self);
    window->listeners.clear();
    window->channels.clear();
}

// Links meant for a new window (target="_blank", or a click with Ctrl or
// Shift held) open in the user's default application when their address is
// one the opener may open; the view itself never opens a second window.
gboolean Window::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) {
    const bool new_window = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (!new_window && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const guint modifiers = webkit_navigation_action_get_modifiers(action);
    // WebKit asks about a link clicked with Ctrl or Shift as about any other
    // navigation of the view; only the modifiers tell it apart.
    const bool modified_link_click =
        webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
        (modifiers & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    if (!new_window && !modified_link_click) return FALSE;

    const bool plain_left_click =
        webkit_navigation_action_get_mouse_button(action) == 1 && (modifiers & (GDK_MOD1_MASK | GDK_META_MASK)) == 0;
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    bool external = false;
    if (plain_left_click && webkit_navigation_action_is_user_gesture(action) && uri != nullptr) {
        const std::string_view address(uri);
        for (std::string_view scheme : {"http:", "https:", "mailto:", "tel:"}) {
            if (!address.starts_with(scheme)) continue;
            external = true;
            if (auto opened = opener::open_url(address, std::nullopt); !opened) {
                log_line(std::format("Could not open {}: {}", address, opened.error()));
            }
            break;
        }
    }
    // Any other modified click is an ordinary navigation of the view.
    if (!new_window && !external) return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void Window::on_destroy(GtkWidget*, gpointer self) {
    auto* window = static_cast<Window*>(self);
    // The shell lets go of this Window here; nothing of it may be used after.
    window->on_destroyed_(*window);
}

}  // namespace corvanta::shell
