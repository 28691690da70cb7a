#pragma once
// One window of the shell with its web view. It owns its GObjects and its
// signal handlers, keeps what the page's commands ask about (state, the last
// pointer press, event listeners and channels) and reports its end to the
// shell.

#include "gobject/ownership.hpp"
#include "shell/channel.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace corvanta::config {
struct WindowConfig;
}

namespace corvanta::shell {

class Host;

struct Channel::Queue {
    Host* host = nullptr;
    uint64_t id = 0;
    std::string window_label;
    std::mutex mutex;
    std::deque<Json> messages;
};

class Window {
public:
    struct Options {
        WebKitWebContext* web_context;
        std::string bridge_script;  // injected into the top frame before any page script
        bool automation;
        std::function<void(Window&)> on_destroyed;
        GtkWidget* menu_bar = nullptr;  // placed above the web view when given
    };
    Window(const config::WindowConfig& settings, Options options);
    ~Window();
    Window(const Window&) = delete;
    Window& operator=(const Window&) = delete;

    const std::string& label() const { return label_; }
    GtkWindow* gtk_window() const { return window_.get(); }
    WebKitWebView* webview() const { return webview_.get(); }

    void load(const std::string& url);
    void show(bool focus);
    void evaluate(const std::string& script);

    bool maximized() const { return maximized_; }
    bool minimized() const { return minimized_; }
    // The press that a drag request refers to; the engine keeps no record of it.
    const GdkEvent* last_press() const { return last_press_; }

    // Subscriptions and channels of the current document: a new document
    // starts with none.
    struct Listener {
        std::string event;
        uint64_t handler;
    };
    std::map<uint64_t, Listener> listeners;
    std::map<uint64_t, std::shared_ptr<Channel::Queue>> channels;

private:
    static gboolean on_button_press(GtkWidget*, GdkEvent* event, gpointer self);
    static gboolean on_window_state(GtkWidget*, GdkEventWindowState* event, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer self);
    static void on_destroy(GtkWidget*, gpointer self);

    std::string label_;
    std::function<void(Window&)> on_destroyed_;
    GObjectPtr<GtkWindow> window_;
    GObjectPtr<WebKitWebView> webview_;
    GdkEvent* last_press_ = nullptr;
    bool maximized_ = false;
    bool minimized_ = false;
    SignalConnections signals_;  // last: disconnected before the references go
};

}  // namespace corvanta::shell
