#include "ui_thread.hpp"

#include <glib.h>

#include <thread>

namespace corvanta::shell {

namespace {

std::thread::id ui_thread_id;

gboolean run_posted(gpointer data) {
    auto* work = static_cast<std::function<void()>*>(data);
    (*work)();
    return G_SOURCE_REMOVE;
}

void destroy_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void adopt_ui_thread() { ui_thread_id = std::this_thread::get_id(); }

bool on_ui_thread() { return std::this_thread::get_id() == ui_thread_id; }

void post_to_ui_thread(std::function<void()> work) {
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), destroy_posted);
}

void run_on_ui_thread(std::function<void()> work) {
    if (on_ui_thread()) {
        work();
    } else {
        post_to_ui_thread(std::move(work));
    }
}

}  // namespace corvanta::shell
