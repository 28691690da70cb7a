#include "base/process.hpp"
#include "test/support.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <format>

namespace corvanta::process {
namespace {

using ::testing::HasSubstr;

Command shell(std::string script) {
    return {.program = "/bin/sh", .args = {"-c", std::move(script)}, .output = Capture{}, .errors = Capture{}};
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
    Command command = shell("tr '\\0' ' ' < /proc/$$/cmdline; echo; echo \"$CORVANTA_PROCESS_TEST|$EXTRA|$(pwd)\"");
    command.arg0 = "corvanta-renamed";
    command.env = {{"CORVANTA_PROCESS_TEST", "replaced"}, {"EXTRA", "added"}};
    command.working_dir = dir.path();
    const auto outcome = run(command);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_THAT(outcome->output, ::testing::StartsWith("corvanta-renamed -c "));
    EXPECT_THAT(outcome->output, HasSubstr("\nreplaced|added|" + dir.path().native() + "\n"));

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

TEST(Spawn, MissingProgramIsTheSystemText) {
    const corvanta::testing::TempDir empty_path;
    const corvanta::testing::ScopedEnv path("PATH", empty_path.path().native());
    auto child = spawn({.program = "pnpm"});
    ASSERT_FALSE(child.has_value());
    EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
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
