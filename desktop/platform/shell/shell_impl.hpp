#pragma once
// The shell's private state. Only the platform's own files include this.

#include "shell/shell.hpp"
#include "variant.hpp"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <deque>
#include <map>
#include <mutex>

namespace corvanta::shell {

// Owns one GObject reference.
template <class T>
class GPtr {
public:
    GPtr() = default;
    explicit GPtr(T* adopted) : ptr_(adopted) {}
    static GPtr ref(T* object) { return GPtr(object ? static_cast<T*>(g_object_ref(object)) : nullptr); }
    GPtr(GPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    GPtr& operator=(GPtr&& other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    GPtr(const GPtr& other) : ptr_(other.ptr_ ? static_cast<T*>(g_object_ref(other.ptr_)) : nullptr) {}
    GPtr& operator=(const GPtr& other) { return *this = GPtr(other); }
    ~GPtr() {
        if (ptr_) g_object_unref(ptr_);
    }
    T* get() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    T* ptr_ = nullptr;
};

class Shell;

struct Channel::Queue {
    Shell* shell = nullptr;
    uint64_t id = 0;
    std::string window_label;
    std::mutex mutex;
    std::deque<Json> messages;
    bool closed = false;  // the shell will send no more
};

struct View {
    std::string label;
    GtkWindow* window = nullptr;
    WebKitWebView* webview = nullptr;
    // The press that a drag request refers to; the engine has no other record of it.
    GdkEvent* last_press = nullptr;
    struct Listener {
        std::string event;
        uint64_t handler;
    };
    std::map<uint64_t, Listener> listeners;
    std::map<uint64_t, std::shared_ptr<Channel::Queue>> channels;
    bool maximized = false;
    bool minimized = false;
};

class Shell {
public:
    Shell(Context context, std::vector<Plugin> plugins, SetupHook setup, CommandHandler invoke_handler,
          std::vector<std::string> args, bool automation);
    ~Shell();

    AppHandle handle() { return AppHandle(paths_, this); }
    const Context& context() const { return context_; }

    Status init_plugins();
    [[noreturn]] void run(ExitHook exit_hook);

    View* find_view(std::string_view label);
    View* find_view(WebKitWebView* webview);

    // Exit requests from a closed last window or a restart.
    void request_exit();
    void request_restart();

    // Events.
    void emit_now(std::string_view event, const Json& payload);
    void add_native_listener(std::string event, std::function<void(const Json&)> handler);
    uint64_t next_id() { return next_id_++; }

    // Commands from pages; see ipc.cpp.
    void handle_command(View& view, const std::string& origin, const std::string& command, Json args, Responder responder);
    bool is_local_origin(std::string_view origin) const;

    void notify_channel(const std::string& label, uint64_t id);

private:
    void create_windows();
    void create_window(const config::WindowConfig& settings);
    void register_schemes();
    static void on_window_destroyed(GtkWidget* window, gpointer data);
    void dispatch_run_event(RunEvent event);
    [[noreturn]] void finish_and_exit();
    bool serve_core(View& view, const Invoke& call, Responder& responder);
    bool serve_window(View& caller, const Invoke& call, Responder& responder);
    bool serve_app(const Invoke& call, Responder& responder);
    bool serve_event(View& caller, const Invoke& call, Responder& responder);
    bool serve_channel(View& caller, const Invoke& call, Responder& responder);

    Context context_;
    std::vector<Plugin> plugins_;
    SetupHook setup_;
    CommandHandler invoke_handler_;
    std::vector<std::string> args_;
    bool automation_;
    PathService paths_;
    ExitHook exit_hook_;

    WebKitWebContext* web_context_ = nullptr;
    std::vector<std::unique_ptr<View>> views_;
    GMainLoop* loop_ = nullptr;
    bool loop_running_ = false;
    bool exit_requested_ = false;
    bool restart_ = false;
    uint64_t next_id_ = 1;

    std::mutex native_listeners_mutex_;
    std::multimap<std::string, std::function<void(const Json&)>, std::less<>> native_listeners_;

    friend Result<Channel> channel_argument(const AppHandle&, const Invoke&, std::string_view);
};

// Shared by the IPC and window code: answers with a JSON body and a status.
void serve_ipc(WebKitURISchemeRequest* request, gpointer shell);

void finish_request(WebKitURISchemeRequest* request, const std::string& origin, unsigned status,
                    const std::string& body);

// The bridge script, compiled in from js/bridge.js.
extern const char kBridgeScript[];

}  // namespace corvanta::shell
