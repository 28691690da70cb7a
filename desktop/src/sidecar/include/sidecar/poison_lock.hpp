#pragma once
// A mutex around a value that remembers when a holder failed. If a guard is
// destroyed while an exception unwinds through the guarded section, the value
// may have been left half-changed, so every later lock is refused for the
// rest of the process instead of handing out a value nobody can trust.

#include "base/result.hpp"

#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

namespace corvanta::sidecar {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class PoisonableMutex {
public:
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)),
              lock_(std::move(other.lock_)),
              exceptions_at_lock_(other.exceptions_at_lock_) {}
        Guard& operator=(Guard&&) = delete;

        ~Guard() {
            // More exceptions in flight than when we locked means this guard
            // is being torn down by unwinding out of the guarded section.
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_at_lock_) {
                owner_->poisoned_.store(true, std::memory_order_release);
            }
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }

    private:
        friend class PoisonableMutex;
        Guard(PoisonableMutex* owner, std::unique_lock<std::mutex> lock)
            : owner_(owner), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

        PoisonableMutex* owner_;
        std::unique_lock<std::mutex> lock_;
        int exceptions_at_lock_;
    };

    PoisonableMutex() = default;
    PoisonableMutex(const PoisonableMutex&) = delete;
    PoisonableMutex& operator=(const PoisonableMutex&) = delete;

    // Blocks until the value is free; refuses once the mutex is poisoned.
    Result<Guard> lock() {
        std::unique_lock<std::mutex> lock(mutex_);
        if (poisoned_.load(std::memory_order_acquire)) return fail(kPoisonedLockText);
        return Guard(this, std::move(lock));
    }

    bool is_poisoned() const { return poisoned_.load(std::memory_order_acquire); }

private:
    std::mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace corvanta::sidecar
