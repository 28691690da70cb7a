/*
 * Exercises the file helpers on real files below a temporary folder, and the fixture gives each
 * test a new one, so names like "file" never collide. Failures are compared as whole strings, the
 * system's message followed by its errno number, so a change of wording breaks these tests too.
 */
#include "base/files.hpp"
#include "test/support.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

namespace corvanta::files {
namespace {

namespace fs = std::filesystem;
using corvanta::testing::read_file;
using corvanta::testing::ScopedUmask;
using corvanta::testing::write_file;

// Keeps the nine read, write and execute bits only; set-id and sticky bits are dropped and cannot
// upset a comparison.
fs::perms permissions_of(const fs::path& path) { return fs::status(path).permissions() & fs::perms::all; }

class Files : public ::testing::Test {
protected:
    corvanta::testing::TempDir dir_;
};

TEST_F(Files, WriteReplacesOrRefusesAnExistingFile) {
    const fs::path file = dir_ / "file";
    // The longer text goes first so that a write without truncation would show up, as "shortger
    // first text".
    ASSERT_TRUE(write(file, "a longer first text"));
    ASSERT_TRUE(write(file, "short"));
    EXPECT_EQ(read(file), "short");

    const auto refused = write(file, "new", {.exclusive = true});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "File exists (os error 17)");
    // Reading again proves that the refusal came before the old content was touched.
    EXPECT_EQ(read(file), "short");

    ASSERT_TRUE(write(dir_ / "fresh", "synced", {.exclusive = true, .sync = true}));
    EXPECT_EQ(read_file(dir_ / "fresh"), "synced");
}

TEST_F(Files, ModeIsReducedByTheUmaskUnlessExact) {
    // 0755 without the bits of 077 is 0700; the exact mode has to keep group and other access in
    // spite of the mask.
    const ScopedUmask mask(077);
    ASSERT_TRUE(write(dir_ / "masked", "x", {.mode = 0755}));
    ASSERT_TRUE(write(dir_ / "exact", "x", {.mode = 0755, .exact_mode = true}));
    EXPECT_EQ(permissions_of(dir_ / "masked"), fs::perms(0700));
    EXPECT_EQ(permissions_of(dir_ / "exact"), fs::perms(0755));
}

TEST_F(Files, ErrorsAreSystemTexts) {
    EXPECT_EQ(read(dir_ / "missing").error(), "No such file or directory (os error 2)");
    EXPECT_EQ(read(dir_.path()).error(), "Is a directory (os error 21)");
    EXPECT_EQ(write(dir_ / "missing/file", "x").error(), "No such file or directory (os error 2)");
    write_file(dir_ / "plain", "");
    EXPECT_EQ(files::create_directories(dir_ / "plain/sub").error(), "Not a directory (os error 20)");
    EXPECT_EQ(TempDir::create_in(dir_ / "missing", "x-").error(), "No such file or directory (os error 2)");
}

TEST_F(Files, ReadUtf8GivesNothingForBytesThatAreNotText) {
    write_file(dir_ / "text", "caf\xC3\xA9\n");
    // A lone E9 opens a three-byte UTF-8 sequence, and the line break after it cannot continue
    // one.
    write_file(dir_ / "binary", "caf\xE9\n");
    EXPECT_EQ(read_utf8(dir_ / "text"), "caf\xC3\xA9\n");
    EXPECT_EQ(read_utf8(dir_ / "binary"), std::nullopt);
    EXPECT_EQ(read_utf8(dir_ / "missing"), std::nullopt);
}

TEST_F(Files, TempDirGoesWithItsContentsAndOnlyOnce) {
    // Declared outside the block, so both outlive the handle that created the folder.
    std::optional<TempDir> kept;
    fs::path made;
    {
        auto temp = TempDir::create_in(dir_.path(), "corvanta-files-");
        ASSERT_TRUE(temp) << temp.error();
        made = temp->path();
        EXPECT_EQ(made.parent_path(), dir_.path());
        EXPECT_TRUE(made.filename().native().starts_with("corvanta-files-"));
        EXPECT_EQ(permissions_of(made), fs::perms(0700));
        write_file(made / "nested/file", "content");
        // Moving hands the directory on; the moved-from one removes nothing.
        kept = std::move(*temp);
    }
    EXPECT_TRUE(fs::exists(made / "nested/file"));
    kept.reset();
    EXPECT_FALSE(fs::exists(made));
}

}  // namespace
}  // namespace corvanta::files
