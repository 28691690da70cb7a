// The program's five commands.
//
// They run on worker threads rather than on the UI thread: a start can wait a
// minute for the server, and the window must keep drawing meanwhile. Start,
// stop and restart never overlap and run in arrival order. The status has a
// worker of its own, so the page's poll is answered while a start waits: it
// reads the child slot and probes, as any status does. Status requests that
// arrive while one is being worked out get that same answer, unless a start or
// stop has answered since it began. A stop does not wait behind a start that
// waits for its server: it ends that start at once.

#include "backup/backup.hpp"
#include "base/serial_worker.hpp"
#include "corvanta.conf.hpp"
#include "program/program.hpp"
#include "sidecar/sidecar.hpp"

#include <mutex>
#include <optional>

namespace corvanta {

namespace {

using Run = std::function<Result<Json>(const AppHandle&)>;

Result<Json> as_json(const Result<sidecar::CorvantaSidecarStatus>& status) {
    return sidecar::to_json(CORVANTA_TRY(status));
}

Result<Json> guarded(const Run& run, const AppHandle& app) {
    try {
        return run(app);
    } catch (const std::exception& error) {
        return fail(error.what());
    }
}

// One answer at a time for everyone who asks while it is being worked out.
// The page polls the status on a timer; when a probe takes its whole time
// limit, a poll that waited in line behind the others would be answered ever
// later. Here a request either joins the computation under way or starts the
// next one, so at most one is running and nothing queues behind it.
//
// An answer worked out before the state changed (a stop, say) is stale for
// whoever asks after the change: from `renew()` on, requests wait for the
// next computation, which begins as soon as the one under way ends.
class SharedAnswer {
public:
    explicit SharedAnswer(Run run) : run_(std::move(run)) {}

    void request(const AppHandle& app, shell::Responder out) {
        std::lock_guard lock(mutex_);
        if (!running_) {
            joined_.push_back(std::move(out));
            begin(app);
        } else if (stale_) {
            next_.push_back(std::move(out));
        } else {
            joined_.push_back(std::move(out));  // the one under way answers this one too
        }
    }

    // The state may have changed: a computation under way answers only those
    // who asked before.
    void renew() {
        std::lock_guard lock(mutex_);
        if (running_) stale_ = true;
    }

private:
    // With the mutex held.
    void begin(const AppHandle& app) {
        running_ = true;
        stale_ = false;
        worker_.submit([this, app] {
            const Result<Json> answer = guarded(run_, app);
            std::vector<shell::Responder> answered;
            {
                // Whoever arrives after this point asks for a fresh answer.
                std::lock_guard lock(mutex_);
                answered.swap(joined_);
                running_ = false;
                if (!next_.empty()) {
                    joined_.swap(next_);
                    begin(app);
                }
            }
            for (const shell::Responder& out : answered) out.settle(answer);
        });
    }

    Run run_;
    std::mutex mutex_;
    bool running_ = false;
    bool stale_ = false;                    // a change came after the computation under way began
    std::vector<shell::Responder> joined_;  // answered by the computation under way
    std::vector<shell::Responder> next_;    // asked after a change, for the next one
    SerialWorker worker_;                   // last: stops before what its task uses
};

// A command that runs on `worker`, after what was submitted there before it.
// It may change the server's state, so a status asked after its answer is
// worked out afresh.
shell::Command on_worker(SerialWorker& worker, SharedAnswer& status, std::string name, Run run) {
    return {std::move(name),
            [&worker, &status, run = std::move(run)](const AppHandle& app, const shell::Invoke&, shell::Responder out) {
                worker.submit([app, &status, run, out] {
                    const Result<Json> answer = guarded(run, app);
                    status.renew();
                    out.settle(answer);
                });
            }};
}

shell::Command shared(SharedAnswer& answer, std::string name) {
    return {std::move(name), [&answer](const AppHandle& app, const shell::Invoke&, shell::Responder out) {
                answer.request(app, std::move(out));
            }};
}

// The newest copy of the knowledge base that an update took, as long as it
// was taken by another version than this one: the copy from before the update
// that brought this version, which the failure panel names. Null otherwise.
Result<Json> copy_before_update(const AppHandle& app) {
    const auto data_dir = CORVANTA_TRY(sidecar::corvanta_data_dir(app));
    const std::string_view running = shell::application_context(app).config->version;
    for (const backup::KeptCopy& copy : backup::list_copies(data_dir)) {
        if (copy.version == running) continue;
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
    SharedAnswer status{[](const AppHandle& app) { return as_json(sidecar::build_status(app, std::nullopt)); }};
    // Where a stop request ends a start under way, at once rather than in its
    // turn on the lifecycle worker.
    SerialWorker interrupts;
    SerialWorker lifecycle;  // last: stops before the failure record and the status its tasks use

    // Runs on the lifecycle worker, so a start the program began is over by
    // now: its failure is this answer, and its success is a live child to reuse.
    Result<Json> start_for_page(const AppHandle& app) {
        {
            std::lock_guard lock(early_failure.mutex);
            if (auto failed = std::exchange(early_failure.answer, std::nullopt)) return std::move(*failed);
        }
        return as_json(sidecar::start_corvanta_sidecar(app));
    }
};

ProgramState::ProgramState() : commands_(std::make_unique<Commands>()) {}
ProgramState::~ProgramState() = default;

void begin_early_start(ProgramState& state, const AppHandle& app) {
    ProgramState::Commands& commands = state.commands();
    commands.lifecycle.submit([&commands, app] {
        Result<Json> answer = fail("the start did not finish");
        try {
            answer = as_json(sidecar::start_corvanta_sidecar(app));
        } catch (const std::exception& error) {
            answer = fail(error.what());
        }
        commands.status.renew();
        if (answer && (!answer->contains("error") || answer->at("error").is_null())) return;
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
    SharedAnswer& status = commands.status;
    shell::Command stop =
        on_worker(lifecycle, status, "stop_corvanta_sidecar", [](const AppHandle& app) -> Result<Json> {
            CORVANTA_TRY(sidecar::stop_corvanta_sidecar_process());
            return as_json(sidecar::build_status(app, std::nullopt));
        });
    // The stop itself runs in its turn; a start waiting for a server that may
    // never answer is ended first, so that turn comes at once.
    stop.handler = [&commands, in_turn = std::move(stop.handler)](const AppHandle& app, const shell::Invoke& call,
                                                                  shell::Responder out) {
        commands.interrupts.submit([] { (void)sidecar::stop_waiting_start(); });
        in_turn(app, call, std::move(out));
    };
    return {
        shared(status, "corvanta_sidecar_status"),
        on_worker(lifecycle, status, "start_corvanta_sidecar",
                  [&commands](const AppHandle& app) { return commands.start_for_page(app); }),
        std::move(stop),
        // Reads a folder listing; it need not wait behind a start.
        {"corvanta_copy_before_update",
         [](const AppHandle& app, const shell::Invoke&, shell::Responder out) {
             shell::run_in_background("finding the copy from before the update",
                                      [app, out] { out.settle(guarded(copy_before_update, app)); });
         }},
        on_worker(lifecycle, status, "request_desktop_restart",
                  [](const AppHandle& app) -> Result<Json> {
                      shell::request_restart(app);
                      return nullptr;
                  }),
    };
}

}  // namespace corvanta
