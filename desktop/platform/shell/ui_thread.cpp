/*
 * Work crosses to the UI thread as a GLib idle source, whose two callbacks run it and then free
 * it. The thread's id is a plain variable, so it must be recorded before other threads ask for it.
 */
#include "ui_thread.hpp"

#include "shell/fatal.hpp"

#include <glib.h>

#include <thread>

namespace corvanta::shell {

namespace {

std::thread::id ui_thread_id;

gboolean run_posted(gpointer data) {
    run_guarded("a task on the UI thread", *static_cast<std::function<void()>*>(data));
    return G_SOURCE_REMOVE;
}

void destroy_posted(gpointer data) { delete static_cast<std::function<void()>*>(data); }

}  // namespace

void adopt_ui_thread() { ui_thread_id = std::this_thread::get_id(); }

bool on_ui_thread() { return std::this_thread::get_id() == ui_thread_id; }

void assert_ui_thread() {
    if (!on_ui_thread()) fatal("a UI operation ran off the UI thread");
}

void post_to_ui_thread(std::function<void()> work) {
    // The source owns this heap copy: destroy_posted frees it when GLib drops the source.
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new std::function<void()>(std::move(work)), destroy_posted);
}

void run_on_ui_thread(std::function<void()> work) {
    if (on_ui_thread()) {
        run_guarded("a task on the UI thread", work);
    } else {
        post_to_ui_thread(std::move(work));
    }
}

}  // namespace corvanta::shell
