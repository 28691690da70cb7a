// The status command as the page's poll meets it when the port answers
// slowly: a listener on 15419 that trickles its answer makes every health
// probe take its whole time limit. And a stop sent while a start waits for a
// server that never answers.

#include "program/program.hpp"
#include "sidecar/supervisor_fixtures.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <latch>
#include <mutex>
#include <thread>

namespace corvanta {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using sidecar::testing::FakeServer;
using testing::ScopedEnv;
using testing::TempDir;

// Every answer the command gave, in the order they came.
class Answers {
public:
    shell::Responder responder(std::string command = "corvanta_sidecar_status") {
        return shell::Responder(std::move(command), [this](bool resolved, std::string body) {
            std::lock_guard lock(mutex_);
            bodies_.push_back(resolved ? body : "rejected: " + body);
            arrived_.notify_all();
        });
    }

    // All `count` answers; fewer when they stop coming. The limit only ends a
    // test that would otherwise hang; how long they took is not the point.
    std::vector<std::string> await(size_t count) {
        std::unique_lock lock(mutex_);
        arrived_.wait_for(lock, 60s, [&] { return bodies_.size() >= count; });
        return bodies_;
    }

private:
    std::mutex mutex_;
    std::condition_variable arrived_;
    std::vector<std::string> bodies_;
};

TEST(StatusCommand, RequestsWhileAProbeRunsShareItsAnswer) {
    TempDir temp;
    ScopedEnv data_dir("CORVANTA_DATA_DIR", (temp / "data").native());
    const AppHandle app(shell::PathService({.home_dir = temp.path()}));
    FakeServer trickling(sidecar::kSidecarPort, FakeServer::Mode::trickle, "HTTP/1.1 200 OK\r\n");

    ProgramState state;
    const std::vector<shell::Command> commands = program_commands(state);
    const auto status = std::ranges::find(commands, "corvanta_sidecar_status", &shell::Command::name);
    ASSERT_NE(status, commands.end());
    const shell::Invoke call{.command = "corvanta_sidecar_status", .args = Json::object(), .window_label = "main"};
    Answers answers;

    // More polls than would fit into one probe's time if they queued.
    constexpr size_t kCallers = 12;
    {
        std::latch together(kCallers);
        std::vector<std::jthread> callers;
        for (size_t i = 0; i < kCallers; ++i) {
            callers.emplace_back([&] {
                together.arrive_and_wait();
                status->handler(app, call, answers.responder());
            });
        }
    }
    const std::vector<std::string> shared = answers.await(kCallers);
    ASSERT_EQ(shared.size(), kCallers);
    EXPECT_EQ(trickling.accepted(), 1) << "one probe answers every request that arrived while it ran";
    for (const std::string& body : shared) EXPECT_EQ(body, shared.front());
    EXPECT_NE(shared.front().find(R"("healthy":false)"), std::string::npos) << shared.front();

    // Once answered, the next request is a new question with a probe of its own.
    status->handler(app, call, answers.responder());
    EXPECT_EQ(answers.await(kCallers + 1).size(), kCallers + 1);
    EXPECT_EQ(trickling.accepted(), 2);
}

TEST(LifecycleCommands, AStopEndsAStartThatWaitsInsteadOfWaitingBehindIt) {
    TempDir temp;
    ScopedEnv data_dir("CORVANTA_DATA_DIR", (temp / "data").native());
    const fs::path resources = temp / "resources";
    sidecar::testing::make_package(resources, R"({"server":"run.sh","node":"/bin/sh"})",
                                   {{"run.sh", "echo $$ > child.pid\nexec sleep 120\n"}});
    const AppHandle app(shell::PathService({.home_dir = temp.path(), .resource_dir = resources}));

    ProgramState state;
    const std::vector<shell::Command> commands = program_commands(state);
    const auto command = [&](std::string_view name) {
        const auto found = std::ranges::find(commands, name, &shell::Command::name);
        EXPECT_NE(found, commands.end()) << name;
        return found;
    };
    const auto call = [](std::string name) {
        return shell::Invoke{.command = std::move(name), .args = Json::object(), .window_label = "main"};
    };
    Answers answers;
    command("start_corvanta_sidecar")->handler(app, call("start_corvanta_sidecar"), answers.responder("start"));
    const fs::path pid_file = resources / "corvanta-server/child.pid";
    for (int i = 0; i < 500 && (!fs::exists(pid_file) || testing::read_file(pid_file).empty()); ++i)
        std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(fs::exists(pid_file)) << "the start never launched its server";

    command("stop_corvanta_sidecar")->handler(app, call("stop_corvanta_sidecar"), answers.responder("stop"));
    // Both answer, the start first, and well inside the start's minute: a
    // start left to run out its time would answer with the time-limit text.
    const std::vector<std::string> both = answers.await(2);
    ASSERT_EQ(both.size(), 2u);
    EXPECT_NE(both[0].find("Corvanta sidecar was stopped before it became healthy."), std::string::npos) << both[0];
    EXPECT_NE(both[1].find(R"("launchMode":"stopped")"), std::string::npos) << both[1];
    EXPECT_NE(both[1].find(R"("error":null)"), std::string::npos) << both[1];
}

}  // namespace
}  // namespace corvanta
