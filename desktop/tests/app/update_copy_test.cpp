// The step the update road takes before an install: no copy while a server
// answers on our port, and a whole copy, told step by step, when none does.

#include "backup/backup.hpp"
#include "corvanta.conf.hpp"
#include "program/program.hpp"
#include "sidecar/supervisor_fixtures.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace corvanta {
namespace {

namespace fs = std::filesystem;
using sidecar::testing::FakeServer;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

// Content-Length must match the two-byte body "ok" if this text is changed.
constexpr std::string_view kHealthy = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";

// Members are built in the order declared and each leans on earlier ones: `data` lies under
// `temp`, the environment variable takes `data`, and `app` takes `temp`. Destruction runs
// backwards, so the temporary folder goes last. Keep this order.
struct Update {
    TempDir temp;
    fs::path data = temp / "data";
    ScopedEnv data_dir{"CORVANTA_DATA_DIR", data.native()};
    AppHandle app{shell::PathService({.home_dir = temp.path()})};
    ProgramState state;
    std::vector<Json> events;

    // Two files that belong in a copy and a log that doesn't; the test of a whole copy looks for
    // the note and for the log's absence.
    Update() {
        write_file(data / "pgdata" / "PG_VERSION", "17\n");
        write_file(data / "storage" / "notes" / "first.md", "# Written before the update\n");
        write_file(data / "sidecar.log", "server log\n");
    }

    // Events pile up in `events` across calls, so a test that checks their order should run the
    // step once.
    Status before_install() {
        return keep_copy_before_update(state, app, config::kConfig.version,
                                       [this](Json event) { events.push_back(std::move(event)); });
    }
};

TEST(UpdateCopy, RefusedWhileAServerAnswersOnThePort) {
    Update update;
    // Has to be listening before the step runs and stay in scope until it returns, as the refusal
    // depends on an answer from this port.
    FakeServer external(sidecar::kSidecarPort, FakeServer::Mode::reply_and_close, std::string(kHealthy));

    const Status status = update.before_install();
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), kServerStillRunningText);
    EXPECT_TRUE(update.events.empty());
    EXPECT_FALSE(fs::exists(update.data / backup::kBackupsFolder)) << "nothing is copied while a server may write";
}

TEST(UpdateCopy, KeptWholeAndToldStepByStepWhenNoServerRuns) {
    Update update;

    ASSERT_TRUE(update.before_install()) << update.before_install().error();
    const std::vector<backup::KeptCopy> copies = backup::list_copies(update.data);
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(copies[0].version, config::kConfig.version);
    EXPECT_EQ(testing::read_file(copies[0].folder / "storage" / "notes" / "first.md"), "# Written before the update\n");
    EXPECT_FALSE(fs::exists(copies[0].folder / "sidecar.log"));

    // Start, at least one progress report and finish make three. This must stop the test when it
    // fails, because the index below counts back from the end: with three events, size() - 2 is 1,
    // the progress report.
    ASSERT_GE(update.events.size(), 3u);
    EXPECT_EQ(update.events.front()["event"], "BackupStarted");
    const Json& last_progress = update.events[update.events.size() - 2];
    EXPECT_EQ(last_progress["event"], "BackupProgress");
    EXPECT_EQ(last_progress["data"]["copiedBytes"], last_progress["data"]["totalBytes"]);
    // Compares the whole object, so an extra or missing key fails too, and the folder reported
    // must be the very one that list_copies found.
    EXPECT_EQ(update.events.back(),
              (Json{{"event", "BackupFinished"}, {"data", {{"folder", copies[0].folder.string()}}}}));
}

// Doesn't use Update, whose constructor would fill the data folder; here the variable names a
// folder that the test never creates.
TEST(UpdateCopy, FinishesWithNoFolderWhenThereIsNoKnowledgeBaseYet) {
    TempDir temp;
    ScopedEnv data_dir("CORVANTA_DATA_DIR", (temp / "data").native());
    ProgramState state;
    std::vector<Json> events;
    const AppHandle app(shell::PathService({.home_dir = temp.path()}));

    ASSERT_TRUE(keep_copy_before_update(state, app, config::kConfig.version,
                                        [&](Json event) { events.push_back(std::move(event)); }));
    // Comparing the full list also proves that no BackupStarted or progress event came first, and
    // that "folder" is present as null rather than left out.
    EXPECT_EQ(events, (std::vector<Json>{Json{{"event", "BackupFinished"}, {"data", {{"folder", nullptr}}}}}));
}

}  // namespace
}  // namespace corvanta
