#include "base/process.hpp"
#include "test/support.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <format>
#include <thread>

namespace corvanta::process {
namespace {

using ::testing::HasSubstr;

Command shell(std::string script) {
    return {.program = "/bin/sh", .args = {"-c", std::move(script)}, .output = Capture{}, .errors = Capture{}};
}

// What arrives on `fd` up to the first line break or its end; what came
// until then when nothing comes for ten seconds (a guard against a hang).
std::string read_line(int fd) {
    std::string line;
    char c;
    pollfd ready{fd, POLLIN, 0};
    while (::poll(&ready, 1, 10'000) == 1 && ::read(fd, &c, 1) == 1) {
        line += c;
        if (c == '\n') break;
    }
    return line;
}

TEST(Run, FeedsInputAndCollectsBothStreamsWhateverOrderTheChildUsesThem) {
    // Far more than a pipe holds, written to standard error before the child
    // reads anything: a runner that wrote all input first would wait forever.
    const std::string input(300'000, 'i');
    Command command = shell("head -c 300000 /dev/zero >&2; cat; echo done >&2");
    command.input = input;
    const auto outcome = run(command);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->exit_status, 0);
    EXPECT_EQ(outcome->output, input);
    EXPECT_EQ(outcome->errors, std::string(300'000, '\0') + "done\n");
}

TEST(Run, AChildThatStopsReadingIsAnErrorNotTheEndOfUs) {
    Command command = shell("exit 0");
    command.input = std::string(1'000'000, 'x');
    const auto unread = run(command);
    ASSERT_FALSE(unread);
    EXPECT_EQ(unread.error(), "Broken pipe (os error 32)");

    // A child that fails anyway reports its own failure.
    command = shell("exit 4");
    command.input = std::string(1'000'000, 'x');
    const auto failed = run(command);
    ASSERT_TRUE(failed) << failed.error();
    EXPECT_EQ(failed->exit_status, 4);
}

TEST(Run, ReportsSignalsAndStartFailures) {
    const auto killed = run(shell("kill -9 $$"));
    ASSERT_TRUE(killed) << killed.error();
    EXPECT_EQ(killed->exit_status, -1);
    EXPECT_EQ(killed->signal, SIGKILL);
    EXPECT_EQ(exit_status_text(killed->wait_status), "signal: 9 (SIGKILL)");

    const auto missing = run({.program = "/nonexistent/tool"});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "could not start /nonexistent/tool: No such file or directory (os error 2)");
}

TEST(Spawn, TheChildGetsItsNameEnvironmentAndFolderAndNothingElseOfOurs) {
    const corvanta::testing::TempDir dir;
    const corvanta::testing::ScopedEnv ours("CORVANTA_PROCESS_TEST", "ours");
    // Deliberately opened without close-on-exec: only the spawn can keep it out.
    const int leaky = ::open("/dev/null", O_RDONLY);
    ASSERT_GT(leaky, STDERR_FILENO);
    Command command = shell(
        "tr '\\0' ' ' < /proc/$$/cmdline; echo; echo \"$CORVANTA_PROCESS_TEST|$EXTRA|$(pwd)\"; "
        "ls /proc/self/fd | tr '\\n' ' '");
    command.arg0 = "corvanta-renamed";
    command.env = {{"CORVANTA_PROCESS_TEST", "replaced"}, {"EXTRA", "added"}};
    command.working_dir = dir.path();
    const auto outcome = run(command);
    ::close(leaky);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_THAT(outcome->output, ::testing::StartsWith("corvanta-renamed -c "));
    EXPECT_THAT(outcome->output, HasSubstr("\nreplaced|added|" + dir.path().native() + "\n"));
    // The three streams, and the folder ls itself is reading.
    EXPECT_THAT(outcome->output, ::testing::EndsWith("\n0 1 2 3 "));

    // Replacing the environment leaves nothing of ours, not even PATH.
    Command alone{.program = "/usr/bin/env", .env = {{"ONLY", "this"}}, .clear_env = true};
    alone.output = Capture{};
    const auto replaced = run(alone);
    ASSERT_TRUE(replaced) << replaced.error();
    EXPECT_EQ(replaced->output, "ONLY=this\n");
}

TEST(Spawn, TheChildStartsWithACleanSignalState) {
    // Whatever this thread blocks or ignores must not reach the child.
    sigset_t usr1, previous_mask;
    sigemptyset(&usr1);
    sigaddset(&usr1, SIGUSR1);
    pthread_sigmask(SIG_BLOCK, &usr1, &previous_mask);
    const auto previous_pipe = ::signal(SIGPIPE, SIG_IGN);
    const auto outcome = run(shell("exec grep -E '^Sig(Blk|Ign)' /proc/self/status"));
    ::signal(SIGPIPE, previous_pipe);
    pthread_sigmask(SIG_SETMASK, &previous_mask, nullptr);

    ASSERT_TRUE(outcome) << outcome.error();
    // The two masks, in hexadecimal with signal N at bit N - 1.
    unsigned long long blocked = ~0ULL, ignored = ~0ULL;
    ASSERT_EQ(std::sscanf(outcome->output.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2)
        << outcome->output;
    EXPECT_EQ(blocked, 0ULL);
    EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0ULL);
}

TEST(Spawn, FailuresBeforeTheProgramRunsAreTheSystemText) {
    const corvanta::testing::TempDir dir;
    const corvanta::testing::ScopedEnv path("PATH", dir.path().native());
    corvanta::testing::write_file(dir / "not-executable", "#!/bin/sh\n", std::filesystem::perms(0644));
    const struct {
        Command command;
        const char* error;
    } cases[] = {
        // Found by neither the search nor exec.
        {{.program = "pnpm"}, "No such file or directory (os error 2)"},
        {{.program = "/nonexistent/tool"}, "No such file or directory (os error 2)"},
        {{.program = dir / "not-executable"}, "Permission denied (os error 13)"},
        {{.program = "/bin/true", .working_dir = dir / "missing"}, "No such file or directory (os error 2)"},
        // The same when the child is set up for the supervisor.
        {{.program = "/nonexistent/tool", .own_process_group = true, .parent_death_signal = SIGKILL},
         "No such file or directory (os error 2)"},
    };
    for (const auto& [command, error] : cases) {
        auto child = spawn(command);
        ASSERT_FALSE(child.has_value()) << command.program;
        EXPECT_EQ(child.error(), error) << command.program;
    }
}

TEST(Spawn, AParentDeathSignalComesWhenTheSpawningThreadEnds) {
    // The process goes on; only the thread that spawned the child ends.
    std::optional<Result<Child>> child;
    std::thread([&child] {
        child = spawn({.program = "sleep", .args = {"10"}, .parent_death_signal = SIGKILL});
    }).join();
    ASSERT_TRUE(*child) << child->error();
    const auto status = (*child)->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(exit_status_text(*status), "signal: 9 (SIGKILL)");
}

TEST(Child, KillGroupEndsWhatTheChildLeftBehind) {
    // The shell starts a sleep that holds its output, then prints its group
    // (its stat's fifth field) with builtins alone, so nothing else has the
    // pipe: the pipe ends only when both have.
    Command command = shell("sleep 60 & read -r stat < /proc/$$/stat; set -- $stat; echo $5; wait");
    command.errors = Null{};
    command.own_process_group = true;
    auto child = spawn(command);
    ASSERT_TRUE(child) << child.error();
    const int output = child->pipes().output.get();
    EXPECT_EQ(read_line(output), std::format("{}\n", child->pid())) << "the child leads a group of its own";

    ASSERT_TRUE(child->kill());
    ASSERT_TRUE(child->wait());
    pollfd open_still{output, POLLIN, 0};
    EXPECT_EQ(::poll(&open_still, 1, 0), 0) << "the sleep outlives its parent";

    // The group is still there without its reaped leader.
    ASSERT_TRUE(child->kill_group());
    pollfd ended{output, POLLIN, 0};
    ASSERT_EQ(::poll(&ended, 1, 10'000), 1) << "the sleep kept the output open";
    char byte;
    EXPECT_EQ(::read(output, &byte, 1), 0);
    // An empty group is nothing to do.
    EXPECT_TRUE(child->kill_group());
}

TEST(Child, WaitsKillsAndLetsGoWithoutSignalling) {
    auto child = spawn({.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child) << child.error();
    EXPECT_EQ(child->try_wait().value(), std::nullopt) << "still running";
    ASSERT_TRUE(child->kill());
    const auto status = child->wait();
    ASSERT_TRUE(status) << status.error();
    EXPECT_EQ(exit_status_text(*status), "signal: 9 (SIGKILL)");
    // Once reaped, the status is remembered and the id is never signalled again.
    EXPECT_EQ(child->try_wait().value(), *status);
    EXPECT_EQ(child->wait(), *status);
    EXPECT_TRUE(child->kill());

    pid_t pid;
    {
        auto dropped = spawn({.program = "sleep", .args = {"30"}});
        ASSERT_TRUE(dropped) << dropped.error();
        pid = dropped->pid();
    }
    EXPECT_EQ(::kill(pid, 0), 0) << "letting go of the handle left the child running";
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

TEST(ExitStatusText, ExitCodesAndSignals) {
    const std::pair<int, const char*> cases[] = {
        {0 << 8, "exit status: 0"},        {1 << 8, "exit status: 1"},
        {255 << 8, "exit status: 255"},    {SIGKILL, "signal: 9 (SIGKILL)"},
        {SIGTERM, "signal: 15 (SIGTERM)"}, {SIGSEGV | 0x80, "signal: 11 (SIGSEGV) (core dumped)"},
        {SIGRTMIN + 2, nullptr},
    };
    for (const auto& [status, expected] : cases) {
        if (expected == nullptr) {
            EXPECT_EQ(exit_status_text(status), std::format("signal: {}", SIGRTMIN + 2));
        } else {
            EXPECT_EQ(exit_status_text(status), expected);
        }
    }
}

}  // namespace
}  // namespace corvanta::process
