#pragma once
// GLib lifetimes for the shell and the facilities alike: an owning GObject
// reference, an owned GVariant, signal handlers that are disconnected when
// their owner goes, and a GError turned into text. No toolkit in here, so
// the display-free facilities may include it.

#include <glib-object.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace corvanta {

// Owns one GObject reference.
template <class T>
class GObjectPtr {
public:
    GObjectPtr() = default;
    // Takes over a reference the caller owns (a floating one is sunk).
    [[nodiscard]] static GObjectPtr adopt(T* object) {
        if (object && g_object_is_floating(object)) g_object_ref_sink(object);
        return GObjectPtr(object);
    }
    [[nodiscard]] static GObjectPtr ref(T* object) {
        return GObjectPtr(object ? static_cast<T*>(g_object_ref(object)) : nullptr);
    }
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
    [[nodiscard]] T* get() const { return ptr_; }
    explicit operator bool() const { return ptr_ != nullptr; }

private:
    explicit GObjectPtr(T* adopted) : ptr_(adopted) {}
    T* ptr_ = nullptr;
};

// Connects a plain function for the life of `instance`, for a handler whose
// data lives at least as long (or that has none), so nothing needs
// disconnecting. A plain function rather than a cast at the call site, so the
// handler's signature is checked where it is written.
template <class Instance, class Return, class... Args>
gulong connect_signal(Instance* instance, const char* signal, Return (*handler)(Args...), void* data) {
    return g_signal_connect(instance, signal, G_CALLBACK(handler), data);
}

// The same with data the connection owns: deleted when the handler goes,
// which is when `instance` goes at the latest.
template <class Data, class Instance, class Return, class... Args>
gulong connect_signal(Instance* instance, const char* signal, Return (*handler)(Args...), std::unique_ptr<Data> data) {
    return g_signal_connect_data(
        instance, signal, G_CALLBACK(handler), data.release(),
        [](gpointer owned, GClosure*) { delete static_cast<Data*>(owned); }, GConnectFlags(0));
}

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

    template <class Instance, class Return, class... Args>
    void connect(Instance* instance, const char* signal, Return (*handler)(Args...), void* data) {
        handlers_.emplace_back(instance, connect_signal(instance, signal, handler, data));
    }

private:
    std::vector<std::pair<gpointer, gulong>> handlers_;
};

struct VariantUnref {
    void operator()(GVariant* value) const { g_variant_unref(value); }
};
// Owns one GVariant reference, as the bus's replies hand them out.
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// The error's message; the error is freed. No error reads "unknown error".
[[nodiscard]] inline std::string take_message(GError* error) {
    std::string text = error != nullptr ? error->message : "unknown error";
    g_clear_error(&error);
    return text;
}

}  // namespace corvanta
