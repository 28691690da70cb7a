// The program's five commands.
//
// They run on worker threads rather than on the UI thread: a start can wait a
// minute for the server, and the window must keep drawing meanwhile. Start,
// stop and restart never overlap and run in arrival order. The status has a
// worker of its own, so the page's poll is answered while a start waits: it
// reads the child slot and probes, as any status does. Status requests that
// arrive while one is being worked out get that same answer.

#include "backup/backup.hpp"
#include "base/serial_worker.hpp"
#include "corvanta.conf.hpp"
#include "lib/lib.hpp"
#include "sidecar/sidecar.hpp"

#include <mutex>
#include <optional>

namespace corvanta {

namespace {

using Run = std::function<Result<Json>(const shell::AppHandle&)>;

Result<Json> as_json(const Result<sidecar::CorvantaSidecarStatus>& status) {
    return sidecar::to_json(CORVANTA_TRY(status));
}

Result<Json> guarded(const Run& run, const shell::AppHandle& app) {
    try {
        return run(app);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

// A command that runs on `worker`, after what was submitted there before it.
shell::Command on_worker(SerialWorker& worker, std::string name, Run run) {
    return {std::move(name),
            [&worker, run = std::move(run)](const shell::AppHandle& app, const shell::Invoke&, shell::Responder out) {
                worker.submit([app, run, out] { out.settle(guarded(run, app)); });
            }};
}

// One answer at a time for everyone who asks while it is being worked out.
// The page polls the status on a timer; when a probe takes its whole time
// limit, a poll that waited in line behind the others would be answered ever
// later. Here a request either joins the computation under way or starts the
// next one, so at most one is running and nothing queues behind it.
class SharedAnswer {
public:
    explicit SharedAnswer(Run run) : run_(std::move(run)) {}

    void request(const shell::AppHandle& app, shell::Responder out) {
        {
            std::lock_guard lock(mutex_);
            waiting_.push_back(std::move(out));
            if (waiting_.size() > 1) return;  // one is under way and will answer this one too
        }
        worker_.submit([this, app] {
            const Result<Json> answer = guarded(run_, app);
            std::vector<shell::Responder> answered;
            {
                // Whoever arrives after this point asks for a fresh answer.
                std::lock_guard lock(mutex_);
                answered.swap(waiting_);
            }
            for (const shell::Responder& out : answered) out.settle(answer);
        });
    }

private:
    Run run_;
    std::mutex mutex_;
    std::vector<shell::Responder> waiting_;  // not empty while an answer is being worked out
    SerialWorker worker_;                    // last: stops before what its task uses
};

shell::Command shared(SharedAnswer& answer, std::string name) {
    return {std::move(name), [&answer](const shell::AppHandle& app, const shell::Invoke&, shell::Responder out) {
                answer.request(app, std::move(out));
            }};
}

// The newest copy of the knowledge base that an update took, as long as it
// was taken by another version than this one: the copy from before the update
// that brought this version, which the failure panel names. Null otherwise.
Result<Json> copy_before_update(const shell::AppHandle& app) {
    const auto data_dir = CORVANTA_TRY(sidecar::corvanta_data_dir(app));
    for (const backup::KeptCopy& copy : backup::list_copies(data_dir)) {
        if (copy.version == config::kConfig.version) continue;
        return Json{{"folder", copy.folder.string()}, {"version", copy.version}, {"created", copy.created}};
    }
    return nullptr;
}

// A start the program began on its own that failed, kept for the page's next
// start request: the page hears of it once, and nothing is launched again
// until the page asks (its Retry).
struct EarlyFailure {
    std::mutex mutex;
    std::optional<Result<Json>> answer;
};

}  // namespace

struct ProgramState::Commands {
    EarlyFailure early_failure;
    SharedAnswer status{[](const shell::AppHandle& app) { return as_json(sidecar::build_status(app, std::nullopt)); }};
    SerialWorker lifecycle;  // last: stops before the failure record its tasks write

    // Runs on the lifecycle worker, so a start the program began is over by
    // now: its failure is this answer, and its success is a live child to reuse.
    Result<Json> start_for_page(const shell::AppHandle& app) {
        {
            std::lock_guard lock(early_failure.mutex);
            if (auto failed = std::exchange(early_failure.answer, std::nullopt)) return std::move(*failed);
        }
        return as_json(sidecar::start_corvanta_sidecar(app));
    }
};

ProgramState::ProgramState() : commands_(std::make_unique<Commands>()) {}
ProgramState::~ProgramState() = default;

void begin_early_start(ProgramState& state, const shell::AppHandle& app) {
    ProgramState::Commands& commands = state.commands();
    commands.lifecycle.submit([&commands, app] {
        Result<Json> answer = fail("the start did not finish");
        try {
            answer = as_json(sidecar::start_corvanta_sidecar(app));
        } catch (const std::exception& error) {
            answer = fail(error.what());
        }
        if (answer && (*answer)["error"].is_null()) return;
        std::lock_guard lock(commands.early_failure.mutex);
        commands.early_failure.answer = std::move(answer);
    });
}

void run_on_lifecycle_worker(ProgramState& state, std::function<void()> task) {
    state.commands().lifecycle.submit(std::move(task));
}

std::vector<shell::Command> program_commands(ProgramState& state) {
    ProgramState::Commands& commands = state.commands();
    SerialWorker& lifecycle = commands.lifecycle;
    return {
        shared(commands.status, "corvanta_sidecar_status"),
        on_worker(lifecycle, "start_corvanta_sidecar",
                  [&commands](const shell::AppHandle& app) { return commands.start_for_page(app); }),
        on_worker(lifecycle, "stop_corvanta_sidecar",
                  [](const shell::AppHandle& app) -> Result<Json> {
                      CORVANTA_TRY(sidecar::stop_corvanta_sidecar_process());
                      return as_json(sidecar::build_status(app, std::nullopt));
                  }),
        // Reads a folder listing; it need not wait behind a start.
        {"corvanta_copy_before_update",
         [](const shell::AppHandle& app, const shell::Invoke&, shell::Responder out) {
             shell::run_in_background("finding the copy from before the update",
                                      [app, out] { out.settle(guarded(copy_before_update, app)); });
         }},
        on_worker(lifecycle, "request_desktop_restart",
                  [](const shell::AppHandle& app) -> Result<Json> {
                      shell::request_restart(app);
                      return nullptr;
                  }),
    };
}

}  // namespace corvanta
