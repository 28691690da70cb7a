#pragma once
// One background thread that runs submitted tasks one at a time, in the order
// they arrive. Tasks still queued when the worker is destroyed are dropped;
// the one running is waited for.

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace corvanta {

class SerialWorker {
public:
    SerialWorker() : thread_([this](std::stop_token stop) { loop(stop); }) {}
    ~SerialWorker() {
        thread_.request_stop();
        wake_.notify_all();
    }
    SerialWorker(const SerialWorker&) = delete;
    SerialWorker& operator=(const SerialWorker&) = delete;

    void submit(std::function<void()> task) {
        {
            std::lock_guard lock(mutex_);
            tasks_.push_back(std::move(task));
        }
        wake_.notify_one();
    }

private:
    void loop(std::stop_token stop) {
        for (;;) {
            std::function<void()> task;
            {
                std::unique_lock lock(mutex_);
                wake_.wait(lock, stop, [this] { return !tasks_.empty(); });
                if (stop.stop_requested()) return;
                task = std::move(tasks_.front());
                tasks_.pop_front();
            }
            task();
        }
    }

    std::mutex mutex_;
    std::condition_variable_any wake_;
    std::deque<std::function<void()>> tasks_;
    std::jthread thread_;  // last, so it starts after and stops before the rest
};

}  // namespace corvanta
