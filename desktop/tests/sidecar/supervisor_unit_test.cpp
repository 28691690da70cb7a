// Supervisor behaviour that needs no fixed port: the lock, the data
// directory, the status JSON, the probe against throw-away ports, the launch
// command and the child it spawns, and the failure messages.

#include "record.hpp"
#include "sidecar/sidecar.hpp"
#include "supervisor_fixtures.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <format>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <stdexcept>

namespace corvanta::sidecar::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// ---- the lock that breaks ------------------------------------------------

TEST(PoisonableMutex, AFailureInsideTheLockBreaksItForGood) {
    // Each lock() hands back a result that holds either a guard or an error text, hence the double
    // dereference below: the first star opens the result, the second reaches the int behind the
    // guard.
    PoisonableMutex<int> mutex;
    {
        auto guard = mutex.lock();
        ASSERT_TRUE(guard.has_value());
        **guard = 7;
    }
    // The first guard ended with its block, so this call does not wait on it. The guard taken here
    // is a temporary, gone again before the next lock() below.
    ASSERT_TRUE(mutex.lock().has_value()) << "an orderly release must leave the lock usable";

    // The exception starts while the guard is alive, so unwinding destroys the guard in
    // mid-failure. That is what poisons the mutex, even though the exception itself is caught and
    // expected.
    EXPECT_THROW(
        {
            auto guard = mutex.lock();
            **guard = 8;
            throw std::runtime_error("failed halfway");
        },
        std::runtime_error);

    // Asking twice shows that reporting the error does not clear it: a failed lock() leaves the
    // mutex as broken as it was.
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto again = mutex.lock();
        ASSERT_FALSE(again.has_value());
        EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
    }
}

TEST(PoisonableMutex, LockingWhileAnotherFailureUnwindsDoesNotBreakIt) {
    // A clean-up that takes the lock while some unrelated exception is
    // already unwinding has done nothing wrong inside the lock.
    PoisonableMutex<int> mutex;
    // The guard in this destructor is both taken and released during the unwinding. A release that
    // merely asked whether an exception is in flight would poison the mutex here; what counts is
    // whether the failure began while the guard was held.
    struct CleanUp {
        PoisonableMutex<int>* mutex;
        ~CleanUp() {
            auto guard = mutex->lock();
            if (guard) **guard = 1;
        }
    };
    try {
        // Declared before the throw, so its destructor runs during unwinding, before the handler
        // is entered.
        CleanUp clean_up{&mutex};
        throw std::runtime_error("unrelated");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(mutex.is_poisoned());
    // Locking again also shows that the guard taken during the unwinding was released.
    EXPECT_TRUE(mutex.lock().has_value());
}

// ---- data directory --------------------------------------------------------

TEST(DataDir, OverrideOrHomeLocation) {
    const fs::path home = "/home/someone";
    struct Case {
        const char* name;
        // No value stands for a variable that is not set at all, as opposed to one set to an empty
        // text; both must lead to the home location.
        std::optional<std::string> value;
        fs::path expected;
    };
    // White space matters just for deciding whether the override is blank, and U+3000 and U+00A0
    // count as white space there. A value with anything else in it is used untrimmed, while one
    // that is not valid UTF-8 is treated like a missing one.
    const Case cases[] = {
        {"unset", std::nullopt, home / ".corvanta" / "data"},
        {"empty", "", home / ".corvanta" / "data"},
        {"spaces only", "   ", home / ".corvanta" / "data"},
        {"unicode white space only", "\t\u3000\u00A0\n", home / ".corvanta" / "data"},
        {"not valid UTF-8", "/tmp/bad\xff", home / ".corvanta" / "data"},
        {"leading and trailing spaces kept", " /tmp/with spaces ", " /tmp/with spaces "},
        {"relative kept as given", "rel/data", "rel/data"},
    };
    for (const auto& c : cases) {
        // Set before the call, because the data directory is worked out from the environment, and
        // scoped to one pass of the loop so that each case has its own value.
        ScopedEnv env("CORVANTA_DATA_DIR", c.value);
        auto dir = corvanta_data_dir(app_with(home, std::nullopt));
        ASSERT_TRUE(dir.has_value()) << c.name;
        // Comparing the native text is stricter than comparing paths, which go element by element
        // and would treat "a//b" and "a/b" as equal.
        EXPECT_EQ(dir->native(), c.expected.native()) << c.name;
    }
}

TEST(DataDir, NoHomeAndNoOverrideIsUnknownPath) {
    // A blank override counts as none, so the home folder is the last source left, and this app
    // has none either.
    ScopedEnv env("CORVANTA_DATA_DIR", "  ");
    const auto app = app_with(std::nullopt, std::nullopt);
    EXPECT_EQ(corvanta_data_dir(app).error(), "unknown path");
    // The status request gives up before it looks at the slot or the port.
    EXPECT_EQ(build_status(app, "dropped").error(), "unknown path");
}

// ---- status record ---------------------------------------------------------

TEST(StatusJson, ManagedRecordWithPidErrorAndEscapes) {
    // The port is not set in this test, yet the JSON must contain 15419, so a fresh status already
    // carries it.
    CorvantaSidecarStatus status;
    status.running = true;
    status.healthy = false;
    status.pid = 4242;
    status.local_url = local_url();
    status.api_url = api_url();
    status.launch_mode = "managed";
    status.error = "line one\n\"quoted\" é";
    // The lone byte FF cannot appear in UTF-8 text, so it must come out as U+FFFD, the bytes EF BF
    // BD, while the valid C3 A9 before it stays as it is.
    status = std::move(status).with_data_dir(fs::path("/tmp/caf\xC3\xA9/\xFF"));
    EXPECT_EQ(to_text(to_json(status)),
              "{\"running\":true,\"healthy\":false,\"port\":15419,\"pid\":4242,\"localUrl\":\"http://localhost:15419\","
              "\"apiUrl\":\"http://localhost:15419/api/v1\",\"dataDir\":\"/tmp/caf\xC3\xA9/\xEF\xBF\xBD\","
              "\"launchMode\":\"managed\",\"error\":\"line one\\n\\\"quoted\\\" \xC3\xA9\"}");
}

// ---- health probe ----------------------------------------------------------

TEST(HealthProbe, VerdictByStatusLine) {
    using Mode = FakeServer::Mode;
    struct Case {
        const char* name;
        Mode mode;
        std::string reply;
        bool healthy;
    };
    // The shortest healthy answer is 12 bytes, "HTTP/1.0 200"; "HTTP/1.1 20" has 11 and fails. A
    // good status line is not enough by itself: the whole answer must be valid UTF-8 and the peer
    // must close the connection, as the last case shows.
    const Case cases[] = {
        {"HTTP/1.1 200 OK", Mode::reply_and_close, "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", true},
        {"HTTP/1.0 200 and nothing else", Mode::reply_and_close, "HTTP/1.0 200", true},
        {"HTTP/1.1 503", Mode::reply_and_close, "HTTP/1.1 503 Service Unavailable\r\n\r\n", false},
        {"HTTP/2 200", Mode::reply_and_close, "HTTP/2 200\r\n\r\n", false},
        {"fewer than 12 bytes", Mode::reply_and_close, "HTTP/1.1 20", false},
        {"not UTF-8", Mode::reply_and_close, "HTTP/1.1 200 OK\r\n\r\n\xff", false},
        {"empty answer", Mode::reply_and_close, "", false},
        {"listener that never answers", Mode::accept_silently, "", false},
        {"200 but the connection stays open", Mode::reply_keep_open, "HTTP/1.1 200 OK\r\n\r\n", false},
    };
    for (const auto& c : cases) {
        // Port 0 lets the system pick a free port, so the test must ask the server which one it
        // got.
        FakeServer server(0, c.mode, c.reply);
        EXPECT_EQ(is_corvanta_healthy_on(server.port()), c.healthy) << c.name;
    }
}

TEST(HealthProbe, AnAnswerThatNeverEndsIsNotHealthy) {
    // A peer that trickles or floods after a good status line would hold the
    // probe (and with it a status request) for ever without a bound.
    for (const auto mode : {FakeServer::Mode::trickle, FakeServer::Mode::flood}) {
        // The status line here is a good one, so the verdict can turn only on the answer not
        // ending. A probe without a bound would show up as a hanging test, not as a failed
        // expectation.
        FakeServer server(0, mode, "HTTP/1.1 200 OK\r\n");
        EXPECT_FALSE(is_corvanta_healthy_on(server.port()));
    }
}

TEST(HealthProbe, SendsTheExactRequestAndFailsWithoutListener) {
    FakeServer server(0, FakeServer::Mode::reply_and_close, "HTTP/1.1 200 OK\r\n\r\n");
    // The probe has to run first, since it is what gives the server a request to record.
    ASSERT_TRUE(is_corvanta_healthy_on(server.port()));
    // The Host header carries the probed port, not the usual one. "Connection: close" asks the
    // peer to end the connection after its answer, which the probe needs before it calls a server
    // healthy.
    EXPECT_EQ(
        server.first_request(),
        std::format("GET /api/health HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", server.port()));

    // To get a port with no listener, a server is given one by the system and then destroyed at
    // the end of the block; its number is kept for the probe below.
    uint16_t closed_port;
    {
        FakeServer gone(0, FakeServer::Mode::never_accept);
        closed_port = gone.port();
    }
    EXPECT_FALSE(is_corvanta_healthy_on(closed_port));
}

// ---- launch command --------------------------------------------------------

class LaunchCommand : public ::testing::Test {
protected:
    void SetUp() override {
        // The space in the name is deliberate: any escaping or splitting of the path on its way
        // into the variables would show.
        data_dir_ = temp_.path() / "data dir";
        fs::create_directories(data_dir_);
        // A workspace the development launch can always fall back to.
        write_file(temp_.path() / "workspace" / "pnpm-workspace.yaml", "packages: []\n");
    }

    // The log is emptied on each call and closes on exec, so the child gets it just as its
    // standard output and error. The caller owns the descriptor and passes it on to the command.
    UniqueFd open_log() const {
        return UniqueFd(::open((data_dir_ / "sidecar.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    }

    // The resources argument chooses the launch: a directory with a usable package gives the
    // production command, anything else the development one from the fixture's workspace.
    Result<process::Command> build(std::optional<fs::path> resources) {
        return build_sidecar_command(app_with("/nonexistent-home", std::move(resources)), data_dir_, open_log());
    }

    // Turns the command's list of variables into a map so that tests can look them up by name,
    // whatever their order.
    static std::map<std::string, std::string> env_of(const process::Command& command) {
        return {command.env.begin(), command.env.end()};
    }

    // Must stay the first member: workspace_ below uses its path while being constructed, and
    // members are destroyed in reverse, so the folder outlives the variables that point into it.
    TempDir temp_;
    fs::path data_dir_;
    // The folder named here is not there until SetUp creates it, which is early enough because
    // commands are built in the test bodies.
    ScopedEnv workspace_{"CORVANTA_DESKTOP_WORKSPACE_ROOT", (temp_.path() / "workspace").native()};
    // The tests compare this path but do not run it, so no such program has to exist.
    ScopedEnv pnpm_{"CORVANTA_DESKTOP_PNPM", "/opt/fake/pnpm"};
};

TEST_F(LaunchCommand, ProductionLaunchRunsTheEntryScriptFromItsFolder) {
    struct Case {
        const char* name;
        std::string manifest;
        std::string script;
        std::string expected_dir;  // relative to the package; empty for the package itself
        std::string expected_arg;
    };
    // The script's folder becomes the working directory and its bare file name the argument:
    // "server/sub/main.mjs" runs as "main.mjs" in "server/sub". The launcher may be absent, null
    // or text, and unknown keys are ignored, however deeply nested.
    const Case cases[] = {
        {"script at the top", R"({"server":"index.mjs","node":"bin/node"})", "index.mjs", "", "index.mjs"},
        {"script in a subfolder", R"({"server":"server/sub/main.mjs","node":"bin/node"})", "server/sub/main.mjs",
         "server/sub", "main.mjs"},
        {"launcher null", R"({"server":"index.mjs","node":"bin/node","launcher":null})", "index.mjs", "", "index.mjs"},
        {"launcher text", R"({"server":"index.mjs","node":"bin/node","launcher":"x"})", "index.mjs", "", "index.mjs"},
        {"extra key", R"({"server":"index.mjs","node":"bin/node","extra":[1,{"a":2}]})", "index.mjs", "", "index.mjs"},
    };
    for (const auto& c : cases) {
        TempDir resources;
        // The runtime is an empty file, which is enough because building the command does not run
        // it.
        const fs::path package =
            make_package(resources.path(), c.manifest, {{c.script, "// server"}, {"bin/node", ""}});
        auto command = build(resources.path());
        ASSERT_TRUE(command.has_value()) << c.name << ": " << command.error();
        EXPECT_EQ(command->program, package / "bin/node") << c.name;
        EXPECT_EQ(command->args, std::vector<std::string>{c.expected_arg}) << c.name;
        EXPECT_EQ(command->working_dir, c.expected_dir.empty() ? package : package / c.expected_dir) << c.name;
        const auto env = env_of(*command);
        EXPECT_EQ(env.at("HOSTNAME"), "127.0.0.1") << c.name;
        EXPECT_EQ(env.at("NODE_ENV"), "production") << c.name;
        EXPECT_EQ(env.at("PORT"), "15419") << c.name;
    }
}

TEST_F(LaunchCommand, CommonVariablesCarryTheDataPathsUnescaped) {
    // Without resources this is the development launch, so the data variables are not tied to a
    // production package.
    auto command = build(std::nullopt);
    ASSERT_TRUE(command.has_value()) << command.error();
    const auto env = env_of(*command);
    const std::string dir = data_dir_.native();
    ASSERT_EQ(dir.front(), '/');
    EXPECT_EQ(env.at("PG_DATABASE_URL"), "pglite://" + dir + "/pgdata");
    EXPECT_EQ(env.at("STORAGE_URL"), "local:" + dir + "/storage?base_url=/api/storage&upload_url=/api/storage/upload");
    EXPECT_THAT(env.at("STORAGE_URL"), HasSubstr("data dir/storage"));
    // SetUp made just the data directory itself; its two subfolders come from building the
    // command.
    EXPECT_TRUE(fs::is_directory(data_dir_ / "pgdata"));
    EXPECT_TRUE(fs::is_directory(data_dir_ / "storage"));
}

TEST_F(LaunchCommand, RelativeDataDirectoryReachesTheServerAsAnAbsolutePath) {
    // The server runs from its own folder; relative paths would send it elsewhere.
    const fs::path previous = fs::current_path();
    // The working directory belongs to the whole process. It is put back before the first
    // assertion, so that a failure cannot leave later tests in this folder.
    fs::current_path(temp_.path());
    auto command = build_sidecar_command(app_with("/nonexistent-home", std::nullopt), "data dir", open_log());
    fs::current_path(previous);
    ASSERT_TRUE(command.has_value()) << command.error();
    const auto env = env_of(*command);
    EXPECT_EQ(env.at("PG_DATABASE_URL"), "pglite://" + (temp_.path() / "data dir/pgdata").native());
    EXPECT_EQ(env.at("STORAGE_URL"), "local:" + (temp_.path() / "data dir/storage").native() +
                                         "?base_url=/api/storage&upload_url=/api/storage/upload");
}

TEST_F(LaunchCommand, UnusableManifestFallsBackToTheWorkspaceSilently) {
    struct Case {
        const char* name;
        std::string manifest;
        std::vector<std::pair<std::string, std::string>> files;
    };
    // Both files are present in most cases, so that the manifest alone is to blame; the last two
    // cases leave out one file each.
    const std::vector<std::pair<std::string, std::string>> both = {{"index.mjs", ""}, {"bin/node", ""}};
    // A repeated key spoils the manifest even when both values agree, and even inside an extra key
    // that would otherwise be ignored.
    const Case cases[] = {
        {"missing node", R"({"server":"index.mjs"})", both},
        {"missing server", R"({"node":"bin/node"})", both},
        {"duplicate key", R"({"server":"index.mjs","node":"bin/node","node":"bin/node"})", both},
        {"duplicate nested key", R"({"server":"index.mjs","node":"bin/node","x":{"a":1,"a":2}})", both},
        {"server not text", R"({"server":1,"node":"bin/node"})", both},
        {"launcher not text", R"({"server":"index.mjs","node":"bin/node","launcher":true})", both},
        {"not an object", R"(["index.mjs","bin/node"])", both},
        {"malformed JSON", R"({"server":"index.mjs","node":"bin/node")", both},
        {"trailing text", R"({"server":"index.mjs","node":"bin/node"} x)", both},
        {"entry script missing", R"({"server":"index.mjs","node":"bin/node"})", {{"bin/node", ""}}},
        {"runtime missing", R"({"server":"index.mjs","node":"bin/node"})", {{"index.mjs", ""}}},
    };
    for (const auto& c : cases) {
        TempDir resources;
        make_package(resources.path(), c.manifest, c.files);
        auto command = build(resources.path());
        // The fallback is silent: an unusable package gives a working command, not an error for
        // the caller.
        ASSERT_TRUE(command.has_value()) << c.name << ": " << command.error();
        EXPECT_EQ(command->program, "/opt/fake/pnpm") << c.name;
        EXPECT_EQ(command->args, (std::vector<std::string>{"--filter", "corvanta", "dev"})) << c.name;
        EXPECT_EQ(command->working_dir, temp_.path() / "workspace") << c.name;
    }
    // No resource directory at all, and one without a package, fall back too.
    EXPECT_EQ(build(std::nullopt)->program, "/opt/fake/pnpm");
    // This directory exists but holds no package, unlike the call above, which names no directory
    // at all.
    EXPECT_EQ(build(temp_.path())->program, "/opt/fake/pnpm");
}

// Only a regular file of at most a megabyte is read as the manifest: a FIFO
// would hold the start for as long as nobody writes to it, and a device or a
// huge file would be read without end. A link to a sound manifest is one.
TEST_F(LaunchCommand, ManifestIsReadOnlyFromARegularFileWithinItsLimit) {
    const std::string sound = R"({"server":"index.mjs","node":"bin/node"})";
    // The limit is inclusive: 1048576 bytes are still read, 1048577 are not. The padding is white
    // space, which JSON allows after the value, so size is the one thing that differs between the
    // two cases.
    constexpr size_t kLimit = 1024 * 1024;
    // Still the sound manifest, with white space after it up to `size` bytes.
    const auto padded = [&](size_t size) { return sound + std::string(size - sound.size(), '\n'); };
    struct Case {
        const char* name;
        // Creates whatever stands at the manifest's path. It returns nothing because ASSERT_EQ,
        // used for the FIFO, works only in a function returning void.
        std::function<void(const fs::path& manifest)> make;
        bool production;
    };
    const Case cases[] = {
        {"exactly the limit", [&](const fs::path& manifest) { write_file(manifest, padded(kLimit)); }, true},
        {"a link to a manifest beside it",
         [&](const fs::path& manifest) {
             write_file(manifest.parent_path() / "release.json", sound);
             // The link's target is relative, so it is resolved from the folder of the link, where
             // release.json was just written.
             fs::create_symlink("release.json", manifest);
         },
         true},
        {"one byte over the limit", [&](const fs::path& manifest) { write_file(manifest, padded(kLimit + 1)); }, false},
        {"a FIFO nobody writes to", [](const fs::path& manifest) { ASSERT_EQ(::mkfifo(manifest.c_str(), 0600), 0); },
         false},
        {"a link to /dev/zero", [](const fs::path& manifest) { fs::create_symlink("/dev/zero", manifest); }, false},
    };
    for (const auto& c : cases) {
        TempDir resources;
        const fs::path package = make_package(resources.path(), "", {{"index.mjs", ""}, {"bin/node", ""}});
        // The empty manifest from make_package has to go first, because mkfifo and create_symlink
        // fail when the name is already taken.
        fs::remove(package / "entry.json");
        c.make(package / "entry.json");
        auto command = build(resources.path());
        ASSERT_TRUE(command.has_value()) << c.name << ": " << command.error();
        // The chosen program tells which launch was taken: the package's runtime if the manifest
        // was read, the fixture's pnpm if not.
        EXPECT_EQ(command->program, c.production ? package / "bin/node" : fs::path("/opt/fake/pnpm")) << c.name;
    }
}

TEST_F(LaunchCommand, DevelopmentLaunchFindsTheNearestWorkspaceAndAddsNoProductionVariables) {
    // The override points at a folder without a workspace file: passed over.
    ScopedEnv not_a_workspace("CORVANTA_DESKTOP_WORKSPACE_ROOT", temp_.path().native());
    ScopedEnv no_pnpm_override("CORVANTA_DESKTOP_PNPM", std::nullopt);
    // Two levels below the workspace, so the search has to climb from desktop through apps to find
    // the file.
    const fs::path nested = temp_.path() / "workspace" / "apps" / "desktop";
    fs::create_directories(nested);
    ScopedCwd cwd(nested);

    auto command = build(std::nullopt);
    ASSERT_TRUE(command.has_value()) << command.error();
    // With no override the bare name is used, leaving it to the search path to find the program.
    EXPECT_EQ(command->program, "pnpm");
    EXPECT_EQ(command->working_dir, temp_.path() / "workspace");
    const auto env = env_of(*command);
    EXPECT_FALSE(env.contains("NODE_ENV"));
    EXPECT_FALSE(env.contains("HOSTNAME"));
    // Two of the three are the database and storage URLs checked above. A variable added to every
    // launch has to be counted here too.
    EXPECT_EQ(env.size(), 3u);
}

TEST_F(LaunchCommand, NoWorkspaceAnywhereIsAnError) {
    ScopedEnv no_override("CORVANTA_DESKTOP_WORKSPACE_ROOT", std::nullopt);
    // The test needs a folder with no pnpm-workspace.yaml in it or in any folder above it. As cwd
    // is declared later, it is destroyed first and the process has left this folder before it is
    // deleted.
    TempDir elsewhere;
    ScopedCwd cwd(elsewhere.path());
    auto command = build(std::nullopt);
    ASSERT_FALSE(command.has_value());
    EXPECT_EQ(command.error(), "Could not find pnpm-workspace.yaml for Corvanta sidecar startup.");
}

TEST_F(LaunchCommand, DataFoldersThatCannotBeCreatedFailWithTheSystemText) {
    // A plain file in place of the data directory makes creating the folders beneath it fail.
    write_file(temp_.path() / "plain-file", "");
    data_dir_ = temp_.path() / "plain-file";
    // open_log() would want to put its file below the plain file as well, so /dev/null serves as
    // the log.
    auto command = build_sidecar_command(app_with("/h", std::nullopt), data_dir_,
                                         UniqueFd(::open("/dev/null", O_WRONLY | O_CLOEXEC)));
    ASSERT_FALSE(command.has_value());
    EXPECT_THAT(command.error(), HasSubstr("(os error 20)"));  // ENOTDIR
}

// The spawned child sees exactly what the command describes and nothing of
// ours: no descriptor beyond its three standard streams.
TEST_F(LaunchCommand, SpawnedChildGetsItsCommandAndNoneOfOurDescriptors) {
    TempDir resources;
    // The script reports what the child sees. The final exec replaces the shell with ls in the
    // same process, so the listing shows the descriptors of the very process that was spawned.
    const std::string script =
        "echo \"arg0=$0\"\n"
        "echo \"cwd=$(pwd)\"\n"
        "echo \"env=$HOSTNAME|$NODE_ENV|$PORT|$CORVANTA_INHERITED\"\n"
        "echo to-stderr >&2\n"
        "exec ls -l /proc/self/fd/\n";
    const fs::path package = make_package(resources.path(), R"({"server":"probe/report.sh","node":"/bin/sh"})",
                                          {{"probe/report.sh", script}});
    ScopedEnv inherited("CORVANTA_INHERITED", "yes");
    ScopedEnv hostname("HOSTNAME", "shell-host");

    // Descriptors a careless library would leave open across exec.
    int leaky_pipe[2];
    // Plain pipe() and the socket() below set no close-on-exec flag, so both would reach the child
    // unless the spawn takes care of them.
    ASSERT_EQ(::pipe(leaky_pipe), 0);
    const int leaky_socket = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(leaky_socket, 0);

    auto command = build(resources.path());
    ASSERT_TRUE(command.has_value()) << command.error();
    auto child = process::spawn(*command);
    ASSERT_TRUE(child.has_value()) << child.error();
    // Waiting for the child first means that all its output is in the log by the time it is read.
    auto status = child->wait();
    ::close(leaky_pipe[0]);
    ::close(leaky_pipe[1]);
    ::close(leaky_socket);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(process::exit_status_text(*status), "exit status: 0");

    const std::string log = read_file(data_dir_ / "sidecar.log");
    EXPECT_THAT(log, HasSubstr("arg0=report.sh\n"));
    EXPECT_THAT(log, HasSubstr("cwd=" + (package / "probe").native() + "\n"));
    EXPECT_THAT(log, HasSubstr("env=127.0.0.1|production|15419|yes\n"));
    EXPECT_THAT(log, HasSubstr("to-stderr\n"));

    // Maps each descriptor number in the ls listing to the target of its link.
    std::map<int, std::string> open_fds;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
        const auto arrow = line.find(" -> ");
        // Skips the lines from echo and the total line of ls, none of which has an arrow.
        if (arrow == std::string::npos) continue;
        // Steps back from the arrow to the space before the name. In "12:00 2 -> /x" the arrow is
        // found at 7 and the space at 5, so the name is the one character at 6 and the target
        // starts at 7 + 4 = 11.
        const auto name_start = line.rfind(' ', arrow - 1) + 1;
        open_fds[std::stoi(line.substr(name_start, arrow - name_start))] = line.substr(arrow + 4);
    }
    const std::string log_path = (data_dir_ / "sidecar.log").native();
    // Checked first because the square brackets below would quietly add an empty entry for a
    // missing descriptor; the log is printed to show what was parsed.
    ASSERT_TRUE(open_fds.contains(0)) << log;
    EXPECT_EQ(open_fds[0], "/dev/null");
    EXPECT_EQ(open_fds[1], log_path);
    EXPECT_EQ(open_fds[2], log_path);
    for (const auto& [fd, target] : open_fds) {
        if (fd <= 2) continue;
        // Only the folder that ls itself opened to list the descriptors.
        EXPECT_THAT(target, HasSubstr("/proc/")) << "descriptor " << fd << " leaked: " << target;
    }
    // Looks through the raw log too, so that a leaked pipe or socket is noticed even if the
    // parsing above missed its line.
    EXPECT_THAT(log, Not(HasSubstr("pipe:")));
    EXPECT_THAT(log, Not(HasSubstr("socket:")));
}

// ---- failure messages ------------------------------------------------------

TEST(SidecarStartError, QuotesTheTrimmedTailOfTheLog) {
    TempDir dir;
    const std::string log = (dir.path() / "sidecar.log").native();
    const std::string no_output =
        std::format("Corvanta sidecar exited with exit status: 1. No output was captured; see {}.", log);

    // 5000 characters with the white space, many of them two bytes long, wrapped in white space:
    // the tail counts characters, not bytes, and never splits one.
    std::string long_text;
    // 2498 pairs make 4996 characters, and the four white space characters around them in the log
    // bring it to 5000. Each pair takes three bytes, so counting bytes would give a different
    // tail.
    for (int i = 0; i < 2498; ++i) long_text += "a\xC3\xA9";
    // The tail is 2000 characters, or 3000 bytes. Trimming comes before counting: cutting first
    // would spend two of the 2000 on the closing white space and leave 1998.
    const std::string long_tail = [] {
        std::string tail;
        for (int i = 0; i < 1000; ++i) tail += "a\xC3\xA9";
        return tail;
    }();

    struct Case {
        const char* name;
        std::optional<std::string> content;
        std::string expected;
    };
    // Trimming affects just the two ends of the text: "\n  first\nsecond  \n" keeps its inner line
    // break. A log with nothing left after trimming gets the same message as a missing one.
    const Case cases[] = {
        {"no log file", std::nullopt, no_output},
        {"empty log", "", no_output},
        {"white space only", " \n\t\u3000\n", no_output},
        {"not UTF-8, replaced rather than hiding the line", "bad byte \xff here\nthe real error\n",
         std::format("Corvanta sidecar exited with exit status: 1. Last log output: bad byte \uFFFD here\nthe real "
                     "error (full log: {})",
                     log)},
        {"no line break at the end", "last words",
         std::format("Corvanta sidecar exited with exit status: 1. Last log output: last words (full log: {})", log)},
        {"one line", "boom\n",
         std::format("Corvanta sidecar exited with exit status: 1. Last log output: boom (full log: {})", log)},
        {"lines kept", "\n  first\nsecond  \n",
         std::format("Corvanta sidecar exited with exit status: 1. Last log output: first\nsecond (full log: {})",
                     log)},
        {"long log", "\n " + long_text + " \n",
         std::format("Corvanta sidecar exited with exit status: 1. Last log output: {} (full log: {})", long_tail,
                     log)},
    };
    for (const auto& c : cases) {
        // Clears the previous case's log, so that the case without content really has no file;
        // removing a missing file is not an error.
        fs::remove(log);
        if (c.content) write_file(log, *c.content);
        EXPECT_EQ(sidecar_start_error("exited with exit status: 1", dir.path()), c.expected) << c.name;
    }

    // A server that ran away: gigabytes (a hole here, so the test writes
    // none of them) before the long text. Only the end is ever read.
    fs::remove(log);
    // resize_file needs an existing file to work on, so an empty one is created first.
    write_file(log, "");
    // 8 GiB, which reads back as zero bytes. The ull suffix keeps the shift out of 32-bit
    // arithmetic, where the value would not fit.
    fs::resize_file(log, 8ull << 30);
    {
        // Append mode keeps the hole and writes after it. The block closes the stream, so the text
        // is in the file before the message is built.
        std::ofstream append(log, std::ios::app | std::ios::binary);
        append << "\n " << long_text << " \n";
    }
    EXPECT_EQ(
        sidecar_start_error("exited with exit status: 1", dir.path()),
        std::format("Corvanta sidecar exited with exit status: 1. Last log output: {} (full log: {})", long_tail, log));
}

// ---- the server's record ---------------------------------------------------

TEST(ServerRecord, ReadsBackWhatItWritesAndNothingElse) {
    const auto own = record_of_process(::getpid());
    ASSERT_TRUE(own.has_value());
    EXPECT_GT(own->start_time, 0u);
    // A boot id is a UUID in text form: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(own->boot_id.size(), 36u) << own->boot_id;
    EXPECT_EQ(parse_server_record(format_server_record(*own)), own);

    // The accepted form is strict: a positive process id, a start time and a boot id, separated by
    // single spaces and ended by exactly one line break. A text without that final break is
    // refused, so a record cut short is not taken for a whole one.
    for (const std::string_view text : {"", "12 345 boot", "12 345\n", "12 345 boot extra\n", "-12 345 boot\n",
                                        "0 345 boot\n", "x 345 boot\n", "12  345 boot\n", "12 345 boot\n\n"}) {
        EXPECT_FALSE(parse_server_record(text).has_value()) << text;
    }

    auto ended = process::spawn({.program = "true"});
    ASSERT_TRUE(ended.has_value()) << ended.error();
    // The wait is needed for more than the exit: until it is collected, an ended child still keeps
    // its process id and its entry in the process table.
    ASSERT_TRUE(ended->wait().has_value());
    EXPECT_FALSE(record_of_process(ended->pid()).has_value()) << "a process that has gone has no record";
}

}  // namespace
}  // namespace corvanta::sidecar::testing
