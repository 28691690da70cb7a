// Loading the application context (the compiled-in configuration, asset set
// and grant table), and the thread it is loaded on.

#include "assets/assets.hpp"
#include "corvanta.conf.hpp"
#include "facilities/acl.hpp"
#include "shell_impl.hpp"

#include <pthread.h>

#include <stdexcept>

namespace corvanta::shell {

namespace {

Context load_context() {
    if (kBuildVariant.fail_context) throw std::runtime_error("context creation failed on purpose (test build)");
    // Touch every compiled-in table once here, off the UI thread's stack, so
    // a fault in generated data shows up now rather than at first use.
    const assets::AssetSet& assets = assets::embedded_assets();
    (void)acl::granted_commands();
    return Context{.config = &config::kConfig, .assets = &assets};
}

struct Job {
    std::optional<Context> context;
};

void* run_job(void* data) {
    auto* job = static_cast<Job*>(data);
    try {
        job->context = load_context();
    } catch (...) {
        job->context.reset();
    }
    return nullptr;
}

}  // namespace

Result<std::optional<Context>> load_context_on_thread(size_t stack_size) {
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, stack_size);
    Job job;
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, run_job, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) return fail(os_error_text(error));
    pthread_setname_np(thread, "load-context");
    pthread_join(thread, nullptr);
    return std::move(job.context);
}

}  // namespace corvanta::shell
