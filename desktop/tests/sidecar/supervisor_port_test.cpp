// Supervisor behaviour on the fixed port 15419, with real children and real
// servers. These tests share the port with other areas' tests, so CTest runs
// them under one resource lock.

#include "listener.hpp"
#include "loopback.hpp"
#include "record.hpp"
#include "sidecar/sidecar.hpp"
#include "supervisor_fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <condition_variable>
#include <format>
#include <fstream>
#include <latch>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

namespace corvanta::sidecar::testing {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Tests compare this with the whole error text, so a change to the supervisor's wording has to be
// made here too.
const std::string kPortMessage =
    "Port 15419 is already in use, but it is not serving Corvanta. Close the process using that port, then retry.";
// The blank line ends the headers and the zero length says no body follows, so a client has the
// complete answer without waiting for the connection to close.
constexpr const char* kHealthy = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n";

// A completed connection is enough; no request is sent. A program that listens but never accepts
// therefore counts as well, because the kernel completes the handshake for it.
bool port_taken() { return connect_loopback(kSidecarPort, 300ms).has_value(); }

// A failed stat gives 0, so a missing file fails a comparison with 0600 or 0700 instead of passing
// by accident. The mask keeps the setuid, setgid and sticky bits, so a stray one of those shows up
// too.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 07777 : 0;
}

// Whether `pid` has ended (a zombie has), waiting a while for a process that
// has just been killed; the limit only keeps a failing test from hanging.
bool ends(pid_t pid) {
    // 250 rounds of 20 ms make a limit of about five seconds.
    for (int i = 0; i < 250; ++i) {
        std::ifstream stat(std::format("/proc/{}/stat", pid));
        std::string line;
        // A stat file that cannot be read means the process is gone altogether. Otherwise the
        // state letter stands two characters after the last closing parenthesis: in "42 (sh) Z 1"
        // that parenthesis is at index 6 and the Z at 8. Searching from the end matters because
        // the program name may itself hold parentheses.
        if (!std::getline(stat, line) || line.substr(line.rfind(')') + 2, 1) == "Z") return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

// Reads a process id that a script writes with echo. A shell creates the target of a redirection
// before the command writes to it, so the file can exist and still be empty; the wait covers both
// states.
pid_t pid_in(const fs::path& file) {
    for (int i = 0; i < 250 && (!fs::exists(file) || read_file(file).empty()); ++i) std::this_thread::sleep_for(20ms);
    // std::stoi stops at the newline that echo adds. If the file is still empty when the wait of
    // about five seconds is over, it throws, and the test fails instead of going on with a made-up
    // id.
    return std::stoi(read_file(file));
}

// Gives each test a free port 15419 and folders of its own, with CORVANTA_DATA_DIR pointing into
// them. The slot for the managed child belongs to the whole process, not to the fixture, so it has
// to be emptied between tests.
class FixedPort : public ::testing::Test {
protected:
    void SetUp() override {
        // The lock only orders tests inside one CTest run; a server left by
        // someone else would make every verdict here meaningless.
        for (int i = 0; i < 40 && port_taken(); ++i) std::this_thread::sleep_for(250ms);
        // The loop above sleeps 40 times 250 ms at most, so about ten seconds plus the probes. A
        // fatal failure in SetUp makes GoogleTest leave out the test body.
        ASSERT_FALSE(port_taken()) << "port 15419 is busy; these tests need it free";
        // The home folder is made here but the data directory is not, because several tests check
        // whether the supervisor creates it.
        fs::create_directories(home());
    }
    // Runs even when an ASSERT ended the body early, so a child still in the slot does not keep
    // the port from the next test. The result is dropped because having nothing to stop is a
    // normal case here.
    void TearDown() override { (void)stop_corvanta_sidecar_process(); }

    fs::path home() const { return temp_.path() / "home"; }
    fs::path data_dir() const { return temp_.path() / "data"; }
    // Lies in the data directory the fixture sets. A test that overrides CORVANTA_DATA_DIR itself
    // must build its own path, because this one does not follow the change.
    fs::path log() const { return data_dir() / "sidecar.log"; }
    AppHandle app(std::optional<fs::path> resources = std::nullopt) const { return app_with(home(), resources); }

    // A package whose "runtime" is the shell and whose server is `script`.
    fs::path script_package(const std::string& script) {
        // The manifest names /bin/sh where a real package names its node runtime, so the start
        // runs server/run.sh as a shell script. Files the scripts create by bare name are looked
        // for in the package's server folder. A second call replaces the script in the same
        // package, which lets one test launch several in turn.
        make_package(resources_.path(), R"({"server":"server/run.sh","node":"/bin/sh"})", {{"server/run.sh", script}});
        return resources_.path();
    }

    TempDir temp_;
    TempDir resources_;
    // Must stay below temp_: members are initialised in the order they are declared, and this one
    // reads temp_.path(). Destruction runs the other way, so the variable is restored before the
    // folder goes.
    ScopedEnv data_env_{"CORVANTA_DATA_DIR", (temp_.path() / "data").native()};
};

// ---- status ----------------------------------------------------------------

TEST_F(FixedPort, StatusOfAStoppedServer) {
    auto status = build_status(app(), std::nullopt);
    ASSERT_TRUE(status.has_value()) << status.error();
    // Comparing the whole text pins the order of the keys, and that an absent pid or error is
    // written as null instead of being left out. The doubled braces are how std::format writes a
    // single one.
    EXPECT_EQ(
        to_text(to_json(*status)),
        std::format(R"({{"running":false,"healthy":false,"port":15419,"pid":null,"localUrl":"http://localhost:15419",)"
                    R"("apiUrl":"http://localhost:15419/api/v1","dataDir":"{}","launchMode":"stopped","error":null}})",
                    data_dir().native()));
    EXPECT_FALSE(fs::exists(data_dir())) << "asking for the status creates nothing";
}

TEST_F(FixedPort, StatusFollowsTheManagedChildUntilItExits) {
    // The child goes into the slot by hand, without a start, so this test sees how a status
    // request alone treats a managed child. A sleep listens on nothing, which keeps "running" and
    // "healthy" apart.
    auto child = process::spawn({.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(child.has_value()) << child.error();
    // Read before the child is moved into the slot; the local object must not be asked afterwards.
    const pid_t pid = child->pid();
    **sidecar_process().lock() = std::move(*child);

    auto alive = build_status(app(), std::nullopt);
    ASSERT_TRUE(alive.has_value()) << alive.error();
    EXPECT_EQ(alive->launch_mode, "managed");
    EXPECT_TRUE(alive->running);
    EXPECT_FALSE(alive->healthy) << "nothing answers yet";
    EXPECT_EQ(alive->pid, static_cast<uint32_t>(pid));
    EXPECT_EQ(alive->data_dir, data_dir().native());
    EXPECT_THAT(to_text(to_json(*alive)), HasSubstr(std::format(R"("pid":{},)", pid)));

    // It dies behind our back; wait for that without reaping it.
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
    siginfo_t info{};
    // Blocks until the exit has happened, so the next status request cannot run too early. WNOWAIT
    // leaves the zombie in place, which means the reaping checked below has to be the work of
    // build_status.
    ASSERT_EQ(::waitid(P_PID, pid, &info, WEXITED | WNOWAIT), 0);

    auto gone = build_status(app(), std::nullopt);
    ASSERT_TRUE(gone.has_value()) << gone.error();
    EXPECT_EQ(gone->launch_mode, "stopped");
    EXPECT_FALSE(gone->pid.has_value());
    EXPECT_FALSE(sidecar_process().lock().value()->has_value()) << "the exited child is dropped from the slot";
    // For a child that is still running waitpid would return 0, and for an unreaped zombie its id.
    // -1 means there is no such child left to wait for.
    EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1) << "and it has been reaped";

    // Something else answering on the port now is someone else's server.
    FakeServer foreign(kSidecarPort, FakeServer::Mode::reply_and_close, kHealthy);
    // The slot is empty by now, so the answer on the port cannot be credited to a child of ours:
    // the same healthy reply is reported as external and without a pid.
    auto external = build_status(app(), std::nullopt);
    ASSERT_TRUE(external.has_value()) << external.error();
    EXPECT_EQ(external->launch_mode, "external");
    EXPECT_TRUE(external->running);
    EXPECT_TRUE(external->healthy);
    EXPECT_FALSE(external->pid.has_value());
}

// ---- wait ------------------------------------------------------------------

// With an empty slot only the probe or the deadline ends the wait, so these
// see the probing alone.
TEST_F(FixedPort, WaitEndsAtTheFirstHealthyAnswer) {
    {
        // Listening before it is ready: every answer until then is a 503,
        // and the wait asks nothing more once one is healthy.
        FakeServer warming(kSidecarPort, FakeServer::Mode::reply_and_close, kHealthy, 5);
        ASSERT_TRUE(wait_for_sidecar(data_dir(), 20s).has_value());
        // Connections 1 to 5 fall within refuse_first and get the 503; the sixth gets kHealthy, so
        // 5 + 1 = 6. The server closes after each reply, so each question costs a connection of
        // its own. A seventh would mean that the wait went on asking after it had its answer.
        EXPECT_EQ(warming.accepted(), 6);
    }
    {
        // Listening only once ready: the refused connections before it cost
        // the server nothing, and its first answer ends the wait.
        std::optional<FakeServer> late;
        // The server is made inside an optional because it owns a thread and a mutex and so cannot
        // be moved into place later.
        std::thread opener([&late] {
            std::this_thread::sleep_for(300ms);
            late.emplace(kSidecarPort, FakeServer::Mode::reply_and_close, kHealthy);
        });
        auto waited = wait_for_sidecar(data_dir(), 20s);
        // Joined before the first ASSERT: returning with a joinable std::thread would end the
        // whole program. The join also orders the emplace before the read of late below.
        opener.join();
        ASSERT_TRUE(waited.has_value()) << waited.error();
        EXPECT_EQ(late->accepted(), 1);
    }
}

// ---- start -----------------------------------------------------------------

TEST_F(FixedPort, StartAcceptsAHealthyForeignServerAndLaunchesNothing) {
    FakeServer foreign(kSidecarPort, FakeServer::Mode::reply_and_close, kHealthy);
    // The script leaves a file named "launched" as soon as it runs, so the absence of that file
    // proves that nothing was started.
    const auto resources = script_package("touch launched\nexec sleep 30\n");
    auto status = start_corvanta_sidecar(app(resources), 2s);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(status->launch_mode, "external");
    EXPECT_TRUE(status->running);
    EXPECT_TRUE(status->healthy);
    EXPECT_FALSE(status->pid.has_value());
    EXPECT_FALSE(status->error.has_value());
    EXPECT_FALSE(fs::exists(resources / "corvanta-server/server/launched"));
    // The log is prepared shortly before a launch, so its absence shows that the start settled for
    // the foreign server before it prepared anything.
    EXPECT_FALSE(fs::exists(log()));
}

TEST_F(FixedPort, StartRefusesAPortHeldByAnotherProgramAndLeavesTheLogAlone) {
    // The kernel completes connections from the backlog, so the port is plainly taken, yet no
    // answer ever comes. This is the case between a free port and a healthy foreign server.
    FakeServer squatter(kSidecarPort, FakeServer::Mode::never_accept);
    // A launch empties the log. Text put here beforehand shows whether the refusal came early
    // enough to leave it untouched.
    write_file(log(), "output of the previous run\n");
    const auto resources = script_package("touch launched\nexec sleep 30\n");
    auto status = start_corvanta_sidecar(app(resources), 2s);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(status->launch_mode, "stopped");
    EXPECT_FALSE(status->running);
    EXPECT_EQ(status->error, kPortMessage);
    EXPECT_EQ(read_file(log()), "output of the previous run\n");
    EXPECT_FALSE(fs::exists(resources / "corvanta-server/server/launched"));
}

TEST_F(FixedPort, AnotherUsersServerIsNeitherAdoptedNorEverReportedAsOurs) {
    if (::geteuid() != 0) GTEST_SKIP() << "a server of another user needs root to make";
    std::optional<FakeServer> foreign;
    {
        // The listener is created on this thread inside the constructor, so it gets the other
        // user's id. The scope closes before the log and the package are written, because files
        // made inside it would belong to that user as well.
        const ScopedFsuid as(kNobodyUid);
        foreign.emplace(kSidecarPort, FakeServer::Mode::reply_and_close, kHealthy);
    }
    // Without this check a server that fails to answer would also lead to "stopped", and the test
    // would pass for the wrong reason.
    ASSERT_TRUE(is_corvanta_healthy_on(kSidecarPort)) << "the foreign server answers the probe itself";
    write_file(log(), "output of the previous run\n");
    const auto resources = script_package("touch launched\nexec sleep 30\n");

    auto started = start_corvanta_sidecar(app(resources), 2s);
    ASSERT_TRUE(started.has_value()) << started.error();
    EXPECT_EQ(started->launch_mode, "stopped");
    EXPECT_FALSE(started->running);
    EXPECT_FALSE(started->healthy);
    EXPECT_EQ(started->error,
              "Port 15419 is in use by another user's program on this computer. Corvanta can start "
              "once it has ended; then retry.");
    EXPECT_FALSE(fs::exists(resources / "corvanta-server/server/launched"));
    EXPECT_EQ(read_file(log()), "output of the previous run\n");

    auto status = build_status(app(resources), std::nullopt);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(status->launch_mode, "stopped");
    EXPECT_FALSE(status->healthy);
    // The message about the other user belongs to the answer of a start. A plain status request
    // reports "stopped" and names no error.
    EXPECT_FALSE(status->error.has_value());
}

TEST_F(FixedPort, AStopNamesTheProcessThatStillHoldsThePort) {
    // The managed child, and a process of its making that left its session
    // with setsid and keeps listening on the port after the child is gone.
    auto child = process::spawn({.program = "/bin/sleep", .args = {"30"}});
    ASSERT_TRUE(child.has_value()) << child.error();
    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    // The forked child goes on with system calls alone, because other threads of the test process
    // may have held locks at the moment of the fork.
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::setsid();
        // Leaving without writing closes the last write end of the pipe, which the parent reads as
        // a failure to listen.
        if (bind_loopback_listener(kSidecarPort) < 0) ::_exit(1);
        [[maybe_unused]] auto written = ::write(ready[1], "x", 1);
        ::pause();
        ::_exit(0);
    }
    ::close(ready[1]);
    char byte = 0;
    // One byte means the holder is listening. If it ended first, read returns 0 at the end of the
    // pipe; that works because the parent has just closed its own copy of the write end, without
    // which it would block here for good.
    const bool listening = ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    // Needed on both ways out: the stop under test does not end this process, and it would keep
    // the port from the tests that follow. Waiting for it also removes the zombie.
    const auto end_holder = [holder] {
        ::kill(holder, SIGKILL);
        ::waitpid(holder, nullptr, 0);
    };
    if (!listening) {
        end_holder();
        FAIL() << "the holder could not listen on the port";
    }
    **sidecar_process().lock() = std::move(*child);

    // The holder was forked without an exec, so it carries the name of this test program, and our
    // own comm file tells what the message must say. The last character dropped is the newline.
    std::string command = read_file("/proc/self/comm");
    command.pop_back();
    ::testing::internal::CaptureStderr();
    const auto stopped = stop_corvanta_sidecar_process();
    const std::string said = ::testing::internal::GetCapturedStderr();
    // Comes before the first ASSERT on the result, so a failing check cannot leave the port held.
    end_holder();
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    EXPECT_EQ(said, std::format("[corvanta-desktop] Port 15419 is still held after the server was stopped, by process "
                                "{} ({}); the program does not end it\n",
                                holder, command));
}

TEST_F(FixedPort, StartReportsHowTheChildEnded) {
    const std::string log_text = log().native();
    struct Case {
        const char* name;
        std::string script;
        std::string error;
    };
    // The scripts use $$, the shell's own id, so the signal hits the managed child itself. Output
    // of nothing but white space counts as no output. In the last case stdout and stderr land in
    // one log in the order they were written, and the final newline is trimmed from the quoted
    // text.
    const Case cases[] = {
        {"killed by SIGKILL", "kill -9 $$\n",
         std::format("Corvanta sidecar exited with signal: 9 (SIGKILL). No output was captured; see {}.", log_text)},
        {"only white space", "printf ' \\n\\t\\n'\nexit 3\n",
         std::format("Corvanta sidecar exited with exit status: 3. No output was captured; see {}.", log_text)},
        {"stdout and stderr in order", "echo first\necho second >&2\nexit 2\n",
         std::format("Corvanta sidecar exited with exit status: 2. Last log output: first\nsecond (full log: {})",
                     log_text)},
    };
    for (const auto& c : cases) {
        // Each launch empties the log, so stale output never shows up.
        write_file(log(), "stale output of an earlier launch\n");
        // Writes this case's script into the shared package before the start runs it. The 20 s are
        // just an upper limit, since these children end by themselves at once.
        auto status = start_corvanta_sidecar(app(script_package(c.script)), 20s);
        ASSERT_TRUE(status.has_value()) << c.name << ": " << status.error();
        EXPECT_EQ(status->error, c.error) << c.name;
        EXPECT_EQ(status->launch_mode, "stopped") << c.name;
        EXPECT_FALSE(status->running) << c.name;
        EXPECT_FALSE(status->pid.has_value()) << c.name;
    }
}

TEST_F(FixedPort, StartSeesItsChildEndWhenAStatusReleasedItFirst) {
    // The page's status poll is answered while a start waits. Here it reads as
    // often as it can, so it, not the start, sees the child exit and releases
    // it from the slot; the start must still end with the child, not wait out
    // its limit.
    const auto resources = script_package("echo going\nsleep 0.3\nexit 4\n");
    // The lambda reads resources by reference, so the thread has to end before that variable does;
    // being declared after it, the jthread would be stopped and joined first even on an early
    // return.
    std::jthread poll([this, &resources](std::stop_token stop) {
        while (!stop.stop_requested()) {
            (void)build_status(app(resources), std::nullopt);
            std::this_thread::sleep_for(1ms);
        }
    });
    auto status = start_corvanta_sidecar(app(resources), 20s);
    poll.request_stop();
    poll.join();
    ASSERT_TRUE(status.has_value()) << status.error();
    // The exit status the status request recorded, not a bare "exited".
    EXPECT_EQ(status->error,
              std::format("Corvanta sidecar exited with exit status: 4. Last log output: going (full log: {})",
                          log().native()));
    EXPECT_EQ(status->launch_mode, "stopped");
}

TEST_F(FixedPort, AStopRequestEndsAWaitingStartAtOnce) {
    const auto resources = script_package("echo waiting\necho $$ > child.pid\nexec sleep 60\n");
    // The outer optional stays empty until the thread has an answer, so "no answer" can be told
    // apart from an answer that is an error.
    std::optional<Result<CorvantaSidecarStatus>> started;
    std::thread start([&] { started = start_corvanta_sidecar(app(resources), 60s); });
    // Waiting for the file makes sure the stop meets a start that already has a running child. The
    // exec in the script replaces the shell but keeps its process id, so the id written by $$ is
    // still that of the managed child.
    const pid_t child = pid_in(resources / "corvanta-server/server/child.pid");
    ASSERT_TRUE(stop_waiting_start().has_value());
    start.join();  // well before the minute, or the test runs into its limit

    ASSERT_TRUE(started && started->has_value()) << (started ? started->error() : "no answer");
    const CorvantaSidecarStatus& status = **started;
    EXPECT_EQ(status.error, std::format("Corvanta sidecar was stopped before it became healthy. Last log output: "
                                        "waiting (full log: {})",
                                        log().native()));
    EXPECT_EQ(status.launch_mode, "stopped");
    EXPECT_TRUE(ends(child));
    EXPECT_FALSE(sidecar_process().lock().value()->has_value());
    EXPECT_FALSE(fs::exists(data_dir() / "sidecar.pid")) << "the stopped child's record went with it";
}

TEST_F(FixedPort, WhatTheChildStartedEndsWithIt) {
    // A background process that the server leaves behind, writing to the
    // log as fast as it can, or sleeping: neither outlives the start.
    struct Case {
        const char* name;
        std::string script;
        std::string reason;
    };
    // The first server exits after half a second, inside the limit of one second, so its exit
    // status is the reason given. The second stays alive and silent, so the limit ends it. $! is
    // the id of the background process, which is the one that must not survive.
    const Case cases[] = {
        {"it exits, leaving a writer",
         "(while :; do echo flood; done) &\necho $! > background.pid\nsleep 0.5\nexit 1\n",
         "Corvanta sidecar exited with exit status: 1. Last log output: "},
        {"it never answers", "sleep 300 &\necho $! > background.pid\necho silent\nexec sleep 300\n",
         "Corvanta sidecar did not become healthy within 1 seconds. Last log output: "},
    };
    for (const auto& c : cases) {
        const auto resources = script_package(c.script);
        // The package is shared by both cases. Without this, pid_in could return the id from the
        // previous case before the new script has written its own.
        fs::remove(resources / "corvanta-server/server/background.pid");
        auto status = start_corvanta_sidecar(app(resources), 1s);
        ASSERT_TRUE(status.has_value()) << c.name << ": " << status.error();
        ASSERT_TRUE(status->error.has_value()) << c.name;
        EXPECT_THAT(*status->error, ::testing::StartsWith(c.reason)) << c.name;
        // The writer fills the log for half a second, so quoting all of it would go far beyond
        // this length.
        EXPECT_LT(status->error->size(), 2000 + 200) << c.name << ": the tail is bounded";
        // The background process is a child of the script, not of the test, so it cannot be waited
        // for here and its state is read from /proc instead.
        EXPECT_TRUE(ends(pid_in(resources / "corvanta-server/server/background.pid"))) << c.name;

        // Nothing writes to the log any more.
        const auto size = fs::file_size(log());
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(fs::file_size(log()), size) << c.name;
    }
}

TEST_F(FixedPort, TheDataDirectoryAndLogAreMadeForTheUserAlone) {
    // Under this mask a directory made in the ordinary way would end up as 0755 and a file as
    // 0644, so the private modes below have to be the supervisor's own doing.
    ScopedUmask usual(022);
    const fs::path parent = temp_.path() / "fresh";
    const fs::path data = parent / "data";
    ScopedEnv fresh("CORVANTA_DATA_DIR", data.native());
    // Set to a value other than 0700, so that a start which tightened an existing folder would be
    // noticed.
    fs::permissions(temp_.path(), fs::perms(0755));
    // The script ends with status 1, yet the result has a value: how a child ended is told in the
    // status, while an error result is kept for a start that could not be carried out.
    ASSERT_TRUE(start_corvanta_sidecar(app(script_package("echo hi\nexit 1\n")), 5s).has_value());
    EXPECT_EQ(mode_of(parent), 0700u) << "a missing parent is made like the directory";
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(data / "sidecar.log"), 0600u);
    EXPECT_EQ(mode_of(temp_.path()), 0755u) << "a folder that was there keeps its mode";

    // The log of an earlier release, readable by all, is private once the
    // next launch empties it.
    fs::permissions(data / "sidecar.log", fs::perms(0644));
    ASSERT_TRUE(start_corvanta_sidecar(app(script_package("exit 1\n")), 5s).has_value());
    EXPECT_EQ(mode_of(data / "sidecar.log"), 0600u);
}

TEST_F(FixedPort, ARecordThatNamesNoServerOfOursLeavesTheServerExternal) {
    FakeServer by_hand(kSidecarPort, FakeServer::Mode::reply_and_close, kHealthy);
    // A live process for the records to name. If a record were matched by its id alone, this
    // process would be taken for an old server and killed.
    auto bystander = process::spawn({.program = "sleep", .args = {"30"}});
    ASSERT_TRUE(bystander.has_value()) << bystander.error();
    const ServerRecord live = record_of_process(bystander->pid()).value();
    // It has ended and been reaped, so its id no longer names this process; the object still tells
    // the id for the record below.
    auto gone = process::spawn({.program = "true"});
    ASSERT_TRUE(gone.has_value() && gone->wait().has_value());

    struct Case {
        const char* name;
        std::string record;
    };
    // Apart from the unreadable text, each record differs from the bystander's true one in a
    // single field: id, start time or boot id. A match therefore has to compare all three.
    const Case cases[] = {
        {"unreadable", "not a record\n"},
        {"a process that has gone", format_server_record({gone->pid(), live.start_time, live.boot_id})},
        {"the same id, started at another time", format_server_record({live.pid, live.start_time + 1, live.boot_id})},
        {"the same process in another boot", format_server_record({live.pid, live.start_time, "another-boot"})},
    };
    fs::create_directories(data_dir());
    for (const auto& c : cases) {
        // Written anew in each round, because the start removes the stale record.
        write_file(data_dir() / "sidecar.pid", c.record);
        auto status = start_corvanta_sidecar(app(script_package("touch launched\nexec sleep 30\n")), 2s);
        ASSERT_TRUE(status.has_value()) << c.name << ": " << status.error();
        EXPECT_EQ(status->launch_mode, "external") << c.name;
        EXPECT_FALSE(fs::exists(data_dir() / "sidecar.pid")) << c.name << ": a stale record is removed";
        // With WNOHANG, 0 means that the child exists and has not ended; its id would mean that it
        // had.
        EXPECT_EQ(::waitpid(bystander->pid(), nullptr, WNOHANG), 0) << c.name << ": nothing was killed";
        EXPECT_FALSE(fs::exists(resources_.path() / "corvanta-server/server/launched")) << c.name;
    }
    (void)bystander->kill();
    (void)bystander->wait();
}

TEST_F(FixedPort, StartGivesUpOnAChildThatNeverAnswersAndKillsIt) {
    const auto resources = script_package("echo warming up\necho $$ > child.pid\nexec sleep 30\n");
    auto status = start_corvanta_sidecar(app(resources), 1s);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(status->error, std::format("Corvanta sidecar did not become healthy within 1 seconds. Last log output: "
                                         "warming up (full log: {})",
                                         log().native()));
    EXPECT_EQ(status->launch_mode, "stopped");
    EXPECT_FALSE(status->pid.has_value());

    const pid_t pid = std::stoi(read_file(resources / "corvanta-server/server/child.pid"));
    // Signal 0 sends nothing and just asks whether the process exists. A zombie still exists, so
    // failing with ESRCH shows that the child was reaped as well as killed.
    EXPECT_EQ(::kill(pid, 0), -1) << "the child was killed and reaped";
    EXPECT_EQ(errno, ESRCH);
    EXPECT_FALSE(sidecar_process().lock().value()->has_value());
}

TEST_F(FixedPort, StartWithoutThePackageManagerFailsToSpawn) {
    TempDir workspace, empty_path;
    write_file(workspace.path() / "pnpm-workspace.yaml", "");
    ScopedEnv root("CORVANTA_DESKTOP_WORKSPACE_ROOT", workspace.path().native());
    ScopedEnv pnpm("CORVANTA_DESKTOP_PNPM", std::nullopt);
    // With no package given, the start turns to the workspace named above. The pnpm override is
    // unset and PATH leads to an empty folder, so there is no program to run and the spawn fails
    // with ENOENT, which is error 2.
    ScopedEnv path("PATH", empty_path.path().native());
    auto status = start_corvanta_sidecar(app(), 2s);
    // A child that never came to be gives an error result, unlike one that ran and failed, which
    // gives a status with its error field set.
    ASSERT_FALSE(status.has_value());
    EXPECT_EQ(status.error(), "Failed to start Corvanta sidecar: No such file or directory (os error 2)");
    EXPECT_TRUE(fs::exists(log())) << "the log is prepared before the spawn";
}

TEST_F(FixedPort, StartPreparationFailuresAreErrorTexts) {
    // The data directory's place is taken by a plain file.
    write_file(data_dir(), "");
    auto blocked = start_corvanta_sidecar(app(), 2s);
    ASSERT_FALSE(blocked.has_value());
    EXPECT_THAT(blocked.error(), HasSubstr("(os error "));
    // The plain file has to go, or the second half could not create the data directory around the
    // folder that takes the log's place.
    fs::remove(data_dir());

    // The log's place is taken by a folder.
    fs::create_directories(log());
    auto no_log = start_corvanta_sidecar(app(), 2s);
    ASSERT_FALSE(no_log.has_value());
    EXPECT_EQ(no_log.error(),
              std::format("Could not create sidecar log at {}: Is a directory (os error 21)", log().native()));

    // No home and no override.
    ScopedEnv no_override("CORVANTA_DATA_DIR", std::nullopt);
    // app_with is called directly because the fixture's app() always sets a home.
    EXPECT_EQ(start_corvanta_sidecar(app_with(std::nullopt, std::nullopt), 2s).error(), "unknown path");
}

// ---- the sample server package --------------------------------------------

#ifdef CORVANTA_SAMPLE_PACKAGE_DIR
class SamplePackage : public FixedPort {
protected:
    // The base SetUp comes first, for the free port and the home folder. A skip raised here keeps
    // the test body from running, while TearDown still follows.
    void SetUp() override {
        FixedPort::SetUp();
        if (!fs::exists(fs::path(CORVANTA_SAMPLE_PACKAGE_DIR) / "corvanta-server/bin/node")) {
            GTEST_SKIP() << "the sample package has no runtime (node was not found at configure time)";
        }
    }
    AppHandle sample_app() const { return app(fs::path(CORVANTA_SAMPLE_PACKAGE_DIR)); }
};

TEST_F(SamplePackage, StartTwiceThenStop) {
    auto first = start_corvanta_sidecar(sample_app());
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(first->launch_mode, "managed");
    EXPECT_TRUE(first->running);
    EXPECT_TRUE(first->healthy);
    ASSERT_TRUE(first->pid.has_value());
    EXPECT_FALSE(first->error.has_value());
    EXPECT_THAT(read_file(log()), HasSubstr("sample server listening on http://127.0.0.1:15419"));

    auto second = start_corvanta_sidecar(sample_app());
    ASSERT_TRUE(second.has_value()) << second.error();
    EXPECT_EQ(second->launch_mode, "managed");
    EXPECT_TRUE(second->healthy);
    EXPECT_EQ(second->pid, first->pid) << "the live child is reused, nothing new is launched";
    EXPECT_THAT(read_file(log()), HasSubstr("sample server listening")) << "a relaunch would have emptied the log";

    auto status = build_status(sample_app(), std::nullopt);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(status->launch_mode, "managed");
    EXPECT_TRUE(status->healthy);
    EXPECT_TRUE(fs::is_directory(data_dir() / "storage"));
    EXPECT_TRUE(fs::is_directory(data_dir() / "pgdata"));

    ASSERT_TRUE(stop_corvanta_sidecar_process().has_value());
    EXPECT_EQ(::kill(static_cast<pid_t>(*first->pid), 0), -1) << "killed and reaped";
    auto stopped = build_status(sample_app(), std::nullopt);
    ASSERT_TRUE(stopped.has_value()) << stopped.error();
    EXPECT_EQ(stopped->launch_mode, "stopped");
    EXPECT_FALSE(stopped->pid.has_value());
    EXPECT_TRUE(stop_corvanta_sidecar_process().has_value()) << "stopping with no child is fine";
}

// What the exit listener has been told, for as long as it is in scope.
class HeardExits {
public:
    // The listener keeps a pointer to this object, so it must stay where it is while it is
    // registered. Messages arrive on another thread while the test waits in first(), hence the
    // lock.
    HeardExits() {
        on_managed_exit([this](std::string message) {
            std::lock_guard lock(mutex_);
            messages_.push_back(std::move(message));
            heard_.notify_all();
        });
    }
    // Takes the listener out again, so exits in later tests do not reach an object that is gone.
    ~HeardExits() { on_managed_exit(nullptr); }

    std::optional<std::string> first(std::chrono::seconds limit = 20s) {
        std::unique_lock lock(mutex_);
        // The condition is looked at before sleeping, so a message that came before this call is
        // found at once.
        if (!heard_.wait_for(lock, limit, [&] { return !messages_.empty(); })) return std::nullopt;
        // Returns a copy and leaves the message in the list, so size() counts all exits heard so
        // far, including those already read.
        return messages_.front();
    }
    std::size_t size() {
        std::lock_guard lock(mutex_);
        return messages_.size();
    }

private:
    std::mutex mutex_;
    std::condition_variable heard_;
    std::vector<std::string> messages_;
};

// Just the beginning of the message; the log text and the log's path follow it and are checked on
// their own.
constexpr std::string_view kKilledMessage = "Corvanta sidecar exited with signal: 9 (SIGKILL). Last log output: ";

TEST_F(SamplePackage, AServerAnEarlierCopyLeftRunningIsReplacedByAManagedOne) {
    auto first = start_corvanta_sidecar(sample_app());
    ASSERT_TRUE(first.has_value() && first->pid.has_value()) << first.error();
    const fs::path record = data_dir() / "sidecar.pid";
    ASSERT_TRUE(fs::exists(record));
    EXPECT_EQ(mode_of(record), 0600u);
    // The record on disk must describe the running process exactly, since a later start relies on
    // it to recognise the server as one of ours.
    EXPECT_EQ(parse_server_record(read_file(record)), record_of_process(static_cast<pid_t>(*first->pid)));

    // The copy that started it ends without a stop: the server runs on, the
    // record stays.
    SidecarSlot left = std::exchange(**sidecar_process().lock(), std::nullopt);
    // Holding the child here instead of dropping it leaves the server running and lets the test
    // collect its exit further down.
    ASSERT_TRUE(left.has_value());
    // With the slot empty, a status request calls the server external even though the record names
    // it. It is the next start that reads the record and replaces the server.
    EXPECT_EQ(build_status(sample_app(), std::nullopt)->launch_mode, "external");

    auto next = start_corvanta_sidecar(sample_app());
    ASSERT_TRUE(next.has_value()) << next.error();
    EXPECT_EQ(next->launch_mode, "managed");
    EXPECT_TRUE(next->healthy);
    ASSERT_TRUE(next->pid.has_value());
    EXPECT_NE(next->pid, first->pid);
    // The earlier server is still a child of this process, so its exit can be collected here, and
    // the signal shows that it was killed and did not end by itself.
    EXPECT_EQ(process::exit_status_text(left->wait().value()), "signal: 9 (SIGKILL)") << "the earlier server was ended";
    EXPECT_EQ(parse_server_record(read_file(record)), record_of_process(static_cast<pid_t>(*next->pid)));

    ASSERT_TRUE(stop_corvanta_sidecar_process().has_value());
    EXPECT_FALSE(fs::exists(record)) << "a stop removes the record";
}

TEST_F(SamplePackage, AChildThatDiesOnItsOwnIsReportedAtOnceAndAStoppedOneIsNot) {
    // Registered before the start, so even an exit right after the launch would be heard.
    HeardExits exits;
    auto first = start_corvanta_sidecar(sample_app());
    ASSERT_TRUE(first.has_value() && first->pid.has_value()) << first.error();
    ASSERT_EQ(::kill(static_cast<pid_t>(*first->pid), SIGKILL), 0);
    const auto message = exits.first();
    ASSERT_TRUE(message) << "the exit was never reported";
    EXPECT_THAT(*message, ::testing::StartsWith(std::string(kKilledMessage)));
    EXPECT_THAT(*message, HasSubstr("sample server listening"));
    EXPECT_THAT(*message, ::testing::EndsWith(std::format("(full log: {})", log().native())));
    EXPECT_FALSE(sidecar_process().lock().value()->has_value()) << "the watch emptied the slot";

    // The next start launches afresh; stopping it is no news. The stop waits
    // for the watch to end, so a report would have come by now.
    auto second = start_corvanta_sidecar(sample_app());
    ASSERT_TRUE(second.has_value() && second->pid.has_value()) << second.error();
    EXPECT_NE(second->pid, first->pid);
    ASSERT_TRUE(stop_corvanta_sidecar_process().has_value());
    EXPECT_EQ(exits.size(), 1u);
}

TEST_F(SamplePackage, AnExitThatAStatusRequestReapsFirstIsStillReported) {
    HeardExits exits;
    auto started = start_corvanta_sidecar(sample_app());
    ASSERT_TRUE(started.has_value() && started->pid.has_value()) << started.error();
    const auto pid = static_cast<pid_t>(*started->pid);
    {
        // Holding the slot keeps the watch from looking before the status
        // request does, as it happens when the request runs at the moment the
        // child dies.
        auto slot = sidecar_process().lock();
        ASSERT_TRUE(slot.has_value());
        ASSERT_EQ(::kill(pid, SIGKILL), 0);
        siginfo_t info{};
        // The exit is certain to have happened once this returns, and WNOWAIT leaves the reaping
        // to the status call that follows.
        ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
        // Works on the slot already locked here. build_status takes the lock itself, so it could
        // not stand in for this call.
        auto record = running_child_status(**slot);
        ASSERT_TRUE(record.has_value()) << record.error();
        EXPECT_FALSE(record->has_value()) << "the request saw the exit and emptied the slot";
    }
    // Asked after the block has released the slot, because the watch needs the slot before it can
    // report.
    const auto message = exits.first();
    ASSERT_TRUE(message) << "the exit was never reported";
    EXPECT_THAT(*message, ::testing::StartsWith(std::string(kKilledMessage)));
}

// Our own children, from the process table: what a stop must leave at none.
std::vector<pid_t> child_processes() {
    std::vector<pid_t> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        // Process folders in /proc have names made of digits alone; the other entries are passed
        // over.
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        // A process can end between the listing and this read, and is then left out.
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...; the name may hold spaces and parentheses.
        std::istringstream rest(line.substr(line.rfind(')') + 2));
        std::string state;
        pid_t parent = 0;
        // For "42 (a b) S 7" the stream starts at "S 7", so state is S and parent is 7. Zombies
        // are left out because they have already ended, and grandchildren because their parent is
        // another process.
        if (rest >> state >> parent && parent == ::getpid() && state != "Z") children.push_back(std::stoi(name));
    }
    return children;
}

TEST_F(SamplePackage, OverlappingStartsLeaveOneChildThatStopEnds) {
    // The child dies with the thread that spawned it, so the starts' threads
    // live on until the stop, as the program's worker does.
    std::vector<Result<CorvantaSidecarStatus>> answers(4, fail("not started"));
    // The first latch opens when all four starts have answered, the second lets their threads go.
    // Both are declared before the threads, so the jthreads are joined before the latches are
    // destroyed.
    std::latch answered(answers.size()), stopped(1);
    std::vector<std::jthread> starts;
    for (auto& answer : answers) {
        starts.emplace_back([&, this] {
            // Each thread writes its own element of a vector that no longer changes size, and the
            // elements are read after the latch has opened, so no lock is needed.
            answer = start_corvanta_sidecar(sample_app());
            answered.count_down();
            stopped.wait();
        });
    }
    answered.wait();
    const size_t children = child_processes().size();
    const Status stop = stop_corvanta_sidecar_process();
    const size_t left = child_processes().size();
    // Must come before the first ASSERT: an early return would join threads that are still waiting
    // on this latch, and the test would hang. That is why the counts and the stop's result are
    // stored first and judged afterwards.
    stopped.count_down();

    std::set<uint32_t> pids;
    for (const auto& answer : answers) {
        ASSERT_TRUE(answer.has_value()) << answer.error();
        EXPECT_EQ(answer->launch_mode, "managed");
        if (answer->pid) pids.insert(*answer->pid);
    }
    // The set keeps different ids once, so four answers that name the same child give a size of 1.
    EXPECT_EQ(pids.size(), 1u) << "every start reports the one live child";
    EXPECT_EQ(children, 1u) << "a start that lost the race ended its own child";
    ASSERT_TRUE(stop.has_value()) << stop.error();
    EXPECT_EQ(left, 0u) << "nothing is left that stop could not reach";
}

TEST_F(SamplePackage, AFailingServerIsReportedWithItsLastLine) {
    // Set before the start, because the server takes its environment over when it is launched.
    ScopedEnv failing("CORVANTA_SAMPLE_SERVER_FAIL", "1");
    auto status = start_corvanta_sidecar(sample_app(), 20s);
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(status->error,
              std::format("Corvanta sidecar exited with exit status: 1. Last log output: sample server: failing on "
                          "purpose (CORVANTA_SAMPLE_SERVER_FAIL is set) (full log: {})",
                          log().native()));
    EXPECT_EQ(status->launch_mode, "stopped");
    EXPECT_FALSE(status->running);
    EXPECT_FALSE(status->pid.has_value());
}
#endif

}  // namespace
}  // namespace corvanta::sidecar::testing
