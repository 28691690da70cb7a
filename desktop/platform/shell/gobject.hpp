#pragma once
// GObject lifetime for the shell: an owning reference, and signal handlers
// that are disconnected when their owner goes.

#include <glib-object.h>

#include <utility>
#include <vector>

namespace corvanta::shell {

// Owns one GObject reference.
template <class T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    // Takes over a reference the caller owns (a floating one is sunk).
    static GObjectPtr adopt(T* object) {
        if (object && g_object_is_floating(object)) g_object_ref_sink(object);
        return GObjectPtr(object);
    }
    static GObjectPtr ref(T* object) { return GObjectPtr(object ? static_cast<T*>(g_object_ref(object)) : nullptr); }
    GObjectPtr(GObjectPtr&& other) noexcept : ptr_(std::exchange(other.ptr_, nullptr)) {}
    GObjectPtr& operator=(GObjectPtr&& other) noexcept {
        std::swap(ptr_, other.ptr_);
        return *this;
    }
    GObjectPtr(const GObjectPtr& other) : ptr_(other.ptr_ ? static_cast<T*>(g_object_ref(other.ptr_)) : nullptr) {}
    GObjectPtr& operator=(const GObjectPtr& other) { return *this = GObjectPtr(other); }
    ~GObjectPtr() {
        if (ptr_) g_object_unref(ptr_);
    }
    T* get() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    explicit GObjectPtr(T* adopted) : ptr_(adopted) {}
    T* ptr_ = nullptr;
};

// The signal handlers one owner connected. Destroying it disconnects them
// all, so no handler can run with a dangling `data` pointer; the instances
// must outlive it (declare it after the references it connects to).
class SignalConnections {
public:
    SignalConnections() = default;
    SignalConnections(const SignalConnections&) = delete;
    SignalConnections& operator=(const SignalConnections&) = delete;
    ~SignalConnections() {
        for (auto [instance, id] : handlers_) g_signal_handler_disconnect(instance, id);
    }

    // A plain function as handler, so the signature is checked where it is
    // written rather than cast away at the call site.
    template <class Instance, class Return, class... Args>
    void connect(Instance* instance, const char* signal, Return (*handler)(Args...), void* data) {
        handlers_.emplace_back(instance, g_signal_connect(instance, signal, G_CALLBACK(handler), data));
    }

private:
    std::vector<std::pair<gpointer, gulong>> handlers_;
};

}  // namespace corvanta::shell
