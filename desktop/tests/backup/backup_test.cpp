#include "backup/backup.hpp"
#include "base/json.hpp"
#include "test/support.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/fiemap.h>
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

namespace corvanta::backup {
namespace {

namespace fs = std::filesystem;
using corvanta::testing::read_file;
using corvanta::testing::TempDir;
using corvanta::testing::write_file;
using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using ::testing::UnorderedElementsAreArray;

constexpr std::string_view kVersion = "0.72.0+202609230626";

// A temporary folder that also goes, without root, when the tests have left
// read-only or unreadable folders in it.
class Workspace : public TempDir {
public:
    ~Workspace() {
        std::error_code ignored;
        for (auto it = fs::recursive_directory_iterator(path(), ignored); it != fs::recursive_directory_iterator();
             it.increment(ignored))
            if (it->is_directory(ignored) && !it->is_symlink(ignored))
                fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ignored);
    }
};

// --- What a tree holds, to compare two trees or one tree over time ----------

struct Entry {
    char type = '?';  // f(ile), d(irectory), l(ink), p(ipe)
    mode_t mode = 0;
    int64_t mtime_ns = 0;
    // Files only: a directory's access time moves whenever it is listed, a
    // link's whenever it is read.
    int64_t atime_ns = 0;
    std::string content;  // a file's bytes, a link's target text

    bool operator==(const Entry&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Entry& entry) {
    return out << entry.type << " " << std::oct << entry.mode << std::dec << " m" << entry.mtime_ns << " a"
               << entry.atime_ns << " " << entry.content.size() << " bytes";
}

int64_t nanoseconds(const timespec& time) { return int64_t{time.tv_sec} * 1'000'000'000 + time.tv_nsec; }

// Reads without touching the access time, which is part of what is compared.
std::string read_quietly(const fs::path& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOATIME | O_CLOEXEC));
    if (!file) return "<unreadable>";
    std::string content;
    char buffer[65536];
    for (ssize_t n; (n = ::read(file.get(), buffer, sizeof buffer)) > 0;) content.append(buffer, size_t(n));
    return content;
}

using Tree = std::map<std::string, Entry>;

// Everything under `root` (not following links), keyed by relative path,
// leaving out the top-level names in `skip`.
Tree snapshot(const fs::path& root, const std::set<std::string>& skip = {}) {
    Tree tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const std::string relative = it->path().lexically_relative(root);
        if (it.depth() == 0 && skip.contains(relative)) {
            it.disable_recursion_pending();
            continue;
        }
        struct stat info {};
        ::lstat(it->path().c_str(), &info);
        Entry entry{.mode = info.st_mode & 07777, .mtime_ns = nanoseconds(info.st_mtim)};
        if (S_ISREG(info.st_mode)) {
            entry.type = 'f';
            entry.atime_ns = nanoseconds(info.st_atim);
            entry.content = read_quietly(it->path());
        } else if (S_ISDIR(info.st_mode)) {
            entry.type = 'd';
        } else if (S_ISLNK(info.st_mode)) {
            entry.type = 'l';
            entry.content = fs::read_symlink(it->path());
        } else if (S_ISFIFO(info.st_mode)) {
            entry.type = 'p';
        }
        tree.emplace(relative, std::move(entry));
    }
    return tree;
}

uint64_t file_bytes(const Tree& tree) {
    uint64_t bytes = 0;
    for (const auto& [path, entry] : tree)
        if (entry.type == 'f') bytes += entry.content.size();
    return bytes;
}

std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename());
    std::ranges::sort(names);
    return names;
}

void set_times(const fs::path& path, int64_t atime_s, int64_t mtime_s, long nsec) {
    const timespec times[2] = {{atime_s, nsec}, {mtime_s, nsec}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A small knowledge base in `data`: a database and a storage of files of the
// kinds a copy must take care with, beside the server's log and a file
// outside the data directory that a link points to.
void make_knowledge_base(const fs::path& data) {
    write_file(data / "sidecar.log", "the server's log\n");
    write_file(data.parent_path() / "outside-secret", "not part of the knowledge base\n");

    write_file(data / "pgdata/PG_VERSION", "17\n", fs::perms(0600));
    std::string table(300'000, '\0');
    for (size_t i = 0; i < table.size(); ++i) table[i] = char(i * 131 % 251);
    write_file(data / "pgdata/base/1/16384", table, fs::perms(0600));
    write_file(data / "pgdata/global/pg_control", std::string(8192, 'c'), fs::perms(0640));
    write_file(data / "pgdata/readonly/frozen", "kept\n", fs::perms(0400));
    fs::create_symlink(data.parent_path() / "outside-secret", data / "pgdata/outside");

    // Larger than one piece of an in-kernel copy and than the read buffer.
    std::string blob(9'000'000, '\0');
    for (size_t i = 0; i < blob.size(); ++i) blob[i] = char(i * 7 % 253);
    write_file(data / "storage/blobs/a.bin", blob, fs::perms(0644));
    write_file(data / "storage/empty", "", fs::perms(0644));
    write_file(data / "storage/tool.sh", "#!/bin/sh\n", fs::perms(0755));
    fs::create_symlink("../pgdata/PG_VERSION", data / "storage/version-link");
    fs::create_symlink("nowhere", data / "storage/dangling");
    ASSERT_EQ(::mkfifo((data / "storage/pipe").c_str(), 0600), 0);

    // Times in the past, the access time before the modification time, so
    // that reading a file would move its access time.
    long nsec = 123'456'789;
    for (const auto& entry : fs::recursive_directory_iterator(data)) {
        if (!entry.is_symlink() && entry.is_regular_file()) set_times(entry.path(), 978'307'200, 1'012'615'322, nsec++);
    }
    set_times(data / "storage/version-link", 978'307'200, 1'012'615'400, 5);
    fs::permissions(data / "pgdata/readonly", fs::perms(0500));
    fs::permissions(data / "storage/blobs", fs::perms(0750));
    for (const char* dir : {"pgdata/base/1", "pgdata/base", "pgdata/readonly", "pgdata", "storage/blobs", "storage"})
        set_times(data / dir, 978'307'200, 1'012'615'500, 42);
}

// Makes a folder as a copy made by an update would be, with a read-only
// folder inside (as a copy of the database can hold).
void make_copy(const fs::path& backups, const std::string& name, const std::string& marker_version) {
    write_file(backups / name / "pgdata/PG_VERSION", "16\n", fs::perms(0600));
    write_file(backups / name / "pgdata/readonly/frozen", "old\n", fs::perms(0400));
    fs::permissions(backups / name / "pgdata/readonly", fs::perms(0500));
    write_file(backups / name / kMarkerFile, to_text(Json{{"version", marker_version}, {"bytes", 7}}));
}

// --- Running as a user without root's overrides -----------------------------

// Drops root's power to read and write past permissions from the calling
// thread's effective capabilities for one scope, so that a file of mode 000
// cannot be opened and a read-only folder cannot be emptied, as for any user.
// Without root it changes nothing.
class WithoutPermissionOverride {
public:
    WithoutPermissionOverride() {
        ::syscall(SYS_capget, &header_, saved_);
        __user_cap_data_struct reduced[2] = {saved_[0], saved_[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        ::syscall(SYS_capset, &header_, reduced);
    }
    ~WithoutPermissionOverride() { ::syscall(SYS_capset, &header_, saved_); }
    WithoutPermissionOverride(const WithoutPermissionOverride&) = delete;
    WithoutPermissionOverride& operator=(const WithoutPermissionOverride&) = delete;

private:
    __user_cap_header_struct header_{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct saved_[2]{};
};

// --- File systems of the tests' own -----------------------------------------

// Puts this test process in a mount namespace of its own, once, so that the
// file systems it mounts are seen by nobody else and go when it ends.
std::optional<std::string> private_mounts() {
    static const std::optional<std::string> refused = []() -> std::optional<std::string> {
        if (::unshare(CLONE_NEWNS) != 0) return "no mount namespace of our own: " + os_error_text(errno);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return "cannot make the mounts private: " + os_error_text(errno);
        return std::nullopt;
    }();
    return refused;
}

// A mount that is undone when the object goes.
class Mounted {
public:
    explicit Mounted(fs::path at) : at_(std::move(at)) {}
    ~Mounted() { ::umount2(at_.c_str(), MNT_DETACH); }
    Mounted(const Mounted&) = delete;
    Mounted& operator=(const Mounted&) = delete;

private:
    fs::path at_;
};

std::optional<fs::path> find_program(const std::string& name) {
    std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
    std::istringstream list(dirs + ":/usr/sbin:/sbin");
    for (std::string dir; std::getline(list, dir, ':');)
        if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return fs::path(dir) / name;
    return std::nullopt;
}

// Whether every extent of `file` shares its blocks with another file.
bool shares_all_blocks(const fs::path& file) {
    const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    constexpr unsigned kExtents = 64;
    alignas(fiemap) char buffer[sizeof(fiemap) + kExtents * sizeof(fiemap_extent)] = {};
    auto* map = reinterpret_cast<fiemap*>(buffer);
    map->fm_length = FIEMAP_MAX_OFFSET;
    map->fm_flags = FIEMAP_FLAG_SYNC;
    map->fm_extent_count = kExtents;
    if (!fd || ::ioctl(fd.get(), FS_IOC_FIEMAP, map) != 0 || map->fm_mapped_extents == 0) return false;
    for (unsigned i = 0; i < map->fm_mapped_extents; ++i)
        if (!(map->fm_extents[i].fe_flags & FIEMAP_EXTENT_SHARED)) return false;
    return true;
}

// --- Tests -------------------------------------------------------------------

struct ProgressLog {
    std::vector<std::pair<uint64_t, uint64_t>> calls;
    Progress callback() {
        return [this](uint64_t done, uint64_t total) { calls.emplace_back(done, total); };
    }
};

// The copy must hold what the data directory's "pgdata" and "storage" hold,
// as they are, less what cannot be copied (the FIFO).
void expect_faithful_copy(const fs::path& data, const Tree& before, const KeptCopy& copy, const ProgressLog& log) {
    Tree expected = before;
    std::erase_if(expected, [](const auto& item) {
        return !(item.first.starts_with("pgdata") || item.first.starts_with("storage")) || item.second.type == 'p';
    });
    EXPECT_EQ(snapshot(copy.folder, {std::string(kMarkerFile)}), expected);
    EXPECT_EQ(snapshot(data, {"backups"}), before) << "the data directory changed";

    EXPECT_EQ(copy.folder.parent_path(), data / "backups");
    EXPECT_THAT(copy.folder.filename().native(), MatchesRegex(R"(0\.72\.0\+202609230626-[0-9]{8}T[0-9]{6}Z)"));
    EXPECT_EQ(copy.version, kVersion);
    EXPECT_THAT(copy.created, MatchesRegex(R"([0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z)"));
    EXPECT_EQ(copy.bytes, file_bytes(expected));
    EXPECT_EQ(fs::status(data / "backups").permissions(), fs::perms::owner_all);
    EXPECT_EQ(fs::status(copy.folder).permissions(), fs::perms::owner_all);

    const Json marker = Json::parse(read_file(copy.folder / kMarkerFile));
    EXPECT_EQ(marker["version"], kVersion);
    EXPECT_EQ(marker["created"], copy.created);
    EXPECT_EQ(marker["bytes"], copy.bytes);

    ASSERT_GE(log.calls.size(), 2u);
    EXPECT_EQ(log.calls.front(), std::make_pair(uint64_t{0}, copy.bytes));
    EXPECT_EQ(log.calls.back(), std::make_pair(copy.bytes, copy.bytes));
    EXPECT_TRUE(std::ranges::is_sorted(log.calls)) << "the progress went back";

    const auto listed = list_copies(data);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].folder, copy.folder);
    EXPECT_EQ(listed[0].created, copy.created);
    EXPECT_EQ(listed[0].bytes, copy.bytes);
}

TEST(KeepCopy, CopiesTheKnowledgeBaseAsItIs) {
    Workspace dir;
    const fs::path data = dir / "data";
    make_knowledge_base(data);
    const Tree before = snapshot(data);

    ProgressLog log;
    const auto kept = keep_copy(data, kVersion, log.callback());
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_TRUE(kept->has_value());
    expect_faithful_copy(data, before, **kept, log);
    // The link that points outside stays a link: its target was not read.
    EXPECT_TRUE(fs::is_symlink((*kept)->folder / "pgdata/outside"));
    EXPECT_THAT(names_in((*kept)->folder), ElementsAre(kMarkerFile, "pgdata", "storage"));
}

// An update tried again at once after a refusal copies again within the
// same second: each copy is kept under a name of its own.
TEST(KeepCopy, CopiesInQuickSuccessionEachGetAFolderOfTheirOwn) {
    Workspace dir;
    const fs::path data = dir / "data";
    make_knowledge_base(data);
    std::vector<fs::path> folders;
    for (int i = 0; i < 3; ++i) {
        const auto kept = keep_copy(data, kVersion, {});
        ASSERT_TRUE(kept) << "copy " << i << ": " << kept.error();
        ASSERT_TRUE(kept->has_value());
        folders.push_back((*kept)->folder);
    }
    const auto listed = list_copies(data);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].folder, folders[2]);
    EXPECT_EQ(listed[1].folder, folders[1]);
}

TEST(KeepCopy, MakesNothingWithoutAKnowledgeBase) {
    Workspace dir;
    write_file(dir / "data/sidecar.log", "only a log\n");
    const auto kept = keep_copy(dir / "data", kVersion, {});
    ASSERT_TRUE(kept) << kept.error();
    EXPECT_FALSE(kept->has_value());
    EXPECT_THAT(names_in(dir / "data"), ElementsAre("sidecar.log"));

    fs::create_directories(dir / "data/pgdata");
    EXPECT_EQ(keep_copy(dir / "data", "../0.72.0", {}).error(), "not a version to name a copy by: ../0.72.0");
    EXPECT_EQ(keep_copy(dir / "missing", kVersion, {}).error(), "No such file or directory (os error 2)");
}

struct Unreadable {
    const char* name;
    const char* path;
    bool earlier_copies;
};

std::ostream& operator<<(std::ostream& out, const Unreadable& unreadable) { return out << unreadable.name; }

class KeepCopyUnreadable : public ::testing::TestWithParam<Unreadable> {};

// The copy stops at the first file it cannot read, removes what it made, and
// leaves the earlier copies and the data directory as they were.
TEST_P(KeepCopyUnreadable, FailsWithTheSystemsTextAndLeavesNothingBehind) {
    Workspace dir;
    const fs::path data = dir / "data";
    make_knowledge_base(data);
    std::vector<std::string> earlier;
    if (GetParam().earlier_copies) {
        earlier = {"0.70.0-20260101T000000Z", "0.71.0-20260201T000000Z", "0.72.0-20260301T000000Z"};
        for (const auto& name : earlier) make_copy(data / "backups", name, name.substr(0, 6));
    }
    const Tree before = snapshot(data, {"backups"});
    const Tree earlier_before = earlier.empty() ? Tree{} : snapshot(data / "backups");
    const fs::path unreadable = data / GetParam().path;
    const fs::perms mode = fs::status(unreadable).permissions();
    fs::permissions(unreadable, fs::perms::none);

    {
        const WithoutPermissionOverride as_a_user;
        ASSERT_LT(::open(unreadable.c_str(), O_RDONLY), 0) << "the test cannot make a file unreadable";
        const auto kept = keep_copy(data, kVersion, {});
        ASSERT_FALSE(kept);
        EXPECT_EQ(kept.error(), "Permission denied (os error 13)");
    }
    // Readable again, so that the data directory can be compared (and removed
    // without root).
    fs::permissions(unreadable, mode);
    if (GetParam().earlier_copies)
        EXPECT_EQ(snapshot(data / "backups"), earlier_before);
    else
        EXPECT_FALSE(fs::exists(data / "backups")) << "the backups folder this copy made stayed";
    EXPECT_EQ(snapshot(data, {"backups"}), before);
}

INSTANTIATE_TEST_SUITE_P(Cases, KeepCopyUnreadable,
                         ::testing::Values(Unreadable{"FileWithNoBackupsYet", "pgdata/global/pg_control", false},
                                           Unreadable{"FileAfterEarlierCopies", "storage/blobs/a.bin", true},
                                           Unreadable{"Folder", "pgdata/base/1", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// Three earlier copies, and things in the backups folder that the program did
// not make, some named like its own.
class Retention : public ::testing::Test {
protected:
    void SetUp() override {
        make_knowledge_base(data_);
        write_file(backups_ / "my-own-backup/notes.md", "mine\n");
        write_file(backups_ / "notes.txt", "mine too\n");
        write_file(backups_ / "0.71.0-20250101T000000Z/pgdata/PG_VERSION", "named like ours, no marker\n");
        make_copy(backups_, "0.69.0-20240101T000000Z", "0.1.0");  // a marker for another version
        // A copy that never completed.
        make_copy(backups_, std::string(".") + std::string(kVersion) + "-20260401T000000Z.partial",
                  std::string(kVersion));
    }

    Workspace dir_;
    fs::path data_ = dir_ / "data";
    fs::path backups_ = data_ / "backups";
    std::vector<std::string> foreign_ = {"0.69.0-20240101T000000Z", "0.71.0-20250101T000000Z", "my-own-backup",
                                         "notes.txt"};
};

TEST_F(Retention, KeepsTheNewCopyAndTheNewestBeforeItAndTouchesNothingElse) {
    for (const auto& [name, version] :
         {std::pair{"0.70.0-20260101T000000Z", "0.70.0"}, std::pair{"0.71.0-20260201T000000Z", "0.71.0"},
          std::pair{"0.72.0+202609230626-20260301T000000Z", "0.72.0+202609230626"}})
        make_copy(backups_, name, version);
    const Tree foreign_before =
        snapshot(backups_, {"0.70.0-20260101T000000Z", "0.71.0-20260201T000000Z",
                            "0.72.0+202609230626-20260301T000000Z", ".0.72.0+202609230626-20260401T000000Z.partial"});

    // As a user: the read-only folders in the old copies must go too.
    const WithoutPermissionOverride as_a_user;
    const auto kept = keep_copy(data_, kVersion, {});
    ASSERT_TRUE(kept) << kept.error();
    ASSERT_TRUE(kept->has_value());

    std::vector<std::string> expected = foreign_;
    expected.push_back((*kept)->folder.filename());
    expected.push_back("0.72.0+202609230626-20260301T000000Z");
    EXPECT_THAT(names_in(backups_), UnorderedElementsAreArray(expected));
    EXPECT_EQ(snapshot(backups_, {(*kept)->folder.filename(), "0.72.0+202609230626-20260301T000000Z"}), foreign_before);

    const auto listed = list_copies(data_);
    ASSERT_EQ(listed.size(), 2u);
    EXPECT_EQ(listed[0].folder, (*kept)->folder);
    EXPECT_EQ(listed[1].folder, backups_ / "0.72.0+202609230626-20260301T000000Z");
    EXPECT_EQ(listed[1].created, "2026-03-01T00:00:00Z");
    EXPECT_EQ(listed[1].bytes, 7u);
}

// A clock set back must not make the copy just taken the one that goes.
TEST_F(Retention, KeepsTheNewCopyWhenEarlierOnesSeemNewer) {
    make_copy(backups_, "0.71.0-20990101T000000Z", "0.71.0");
    make_copy(backups_, "0.72.0-20990201T000000Z", "0.72.0");
    const auto kept = keep_copy(data_, kVersion, {});
    ASSERT_TRUE(kept) << kept.error();

    std::vector<std::string> expected = foreign_;
    expected.push_back((*kept)->folder.filename());
    expected.push_back("0.72.0-20990201T000000Z");
    EXPECT_THAT(names_in(backups_), UnorderedElementsAreArray(expected));
}

struct OtherFileSystem {
    const char* name;
    const char* options;
    const char* error;  // a pattern, or nullptr when the copy succeeds
};

std::ostream& operator<<(std::ostream& out, const OtherFileSystem& system) { return out << system.name; }

class BackupsOnTmpfs : public ::testing::TestWithParam<OtherFileSystem> {};

// The backups folder on a small file system of its own: too small to start,
// running out of room midway, and large enough (where the contents cannot
// be copied in the kernel and are read and written).
TEST_P(BackupsOnTmpfs, ChecksTheSpaceWhereTheCopyGoes) {
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs needs root";
    if (const auto refused = private_mounts()) GTEST_SKIP() << *refused;
    Workspace dir;
    const fs::path data = dir / "data";
    make_knowledge_base(data);
    fs::create_directories(data / "backups");
    ASSERT_EQ(::mount("tmpfs", (data / "backups").c_str(), "tmpfs", 0, GetParam().options), 0) << os_error_text(errno);
    const Mounted mounted(data / "backups");
    const Tree before = snapshot(data, {"backups"});

    ProgressLog log;
    const auto kept = keep_copy(data, kVersion, log.callback());
    if (GetParam().error == nullptr) {
        ASSERT_TRUE(kept) << kept.error();
        expect_faithful_copy(data, before, **kept, log);
        EXPECT_EQ((*kept)->reflinked_bytes, 0u);
        return;
    }
    ASSERT_FALSE(kept);
    EXPECT_THAT(kept.error(), MatchesRegex(GetParam().error));
    EXPECT_THAT(names_in(data / "backups"), ElementsAre());
    EXPECT_EQ(snapshot(data, {"backups"}), before);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BackupsOnTmpfs,
    ::testing::Values(
        // 9.4 MB of files and the margin, against 1 MiB.
        OtherFileSystem{"TooSmall", "size=1m,mode=700",
                        "Not enough free space to keep a copy of your knowledge base before updating: "
                        "it needs 7[0-9] MB, 1\\.0 MB are free\\."},
        // Room for the bytes, but for only a few files and folders.
        OtherFileSystem{"FullMidway", "size=256m,nr_inodes=8,mode=700", "No space left on device \\(os error 28\\)"},
        OtherFileSystem{"LargeEnough", "size=256m,mode=700", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

class ReflinkFileSystem : public ::testing::TestWithParam<const char*> {};

// On a file system with reflinks the copy shares the data's blocks instead of
// writing them again.
TEST_P(ReflinkFileSystem, SharesTheDataBlocks) {
    const std::string type = GetParam();
    const auto mkfs = find_program("mkfs." + type);
    if (!mkfs) GTEST_SKIP() << "mkfs." << type << " is not installed (scripts/install-deps.sh test installs it)";
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a " << type << " image needs root";
    if (const auto refused = private_mounts()) GTEST_SKIP() << *refused;

    Workspace dir;
    // Sparse: the image takes only what is written to it. 512 MiB leaves
    // room for the copy's margin on either file system (XFS needs 300 MB).
    const fs::path image = dir / "image";
    { const UniqueFd made(::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600)); }
    ASSERT_EQ(::truncate(image.c_str(), 512 << 20), 0);
    const auto made = testing::run({mkfs->native(), "-q", image.native()});
    ASSERT_EQ(made.exit_status, 0) << made.errors;
    fs::create_directories(dir / "mnt");
    const auto mount = testing::run({"mount", "-o", "loop", image.native(), (dir / "mnt").native()});
    if (mount.exit_status != 0)
        GTEST_SKIP() << "cannot mount a " << type << " image on a loop device: " << mount.errors;
    const Mounted mounted(dir / "mnt");

    const fs::path data = dir / "mnt/data";
    make_knowledge_base(data);
    const Tree before = snapshot(data);
    ProgressLog log;
    const auto kept = keep_copy(data, kVersion, log.callback());
    ASSERT_TRUE(kept) << kept.error();
    expect_faithful_copy(data, before, **kept, log);
    EXPECT_EQ((*kept)->reflinked_bytes, (*kept)->bytes);
    EXPECT_TRUE(shares_all_blocks((*kept)->folder / "storage/blobs/a.bin"));
}

INSTANTIATE_TEST_SUITE_P(Cases, ReflinkFileSystem, ::testing::Values("btrfs", "xfs"),
                         [](const auto& info) { return std::string(info.param); });

TEST(HumanSize, RoundsTheWayItIsAskedToWithinThreeDigits) {
    struct Case {
        uint64_t bytes;
        bool up;
        const char* text;
    };
    for (const auto& [bytes, up, text] : {
             Case{0, false, "0 bytes"},
             Case{1, true, "1 byte"},
             Case{999, true, "999 bytes"},
             Case{1000, false, "1.0 kB"},
             Case{1001, false, "1.0 kB"},
             Case{1001, true, "1.1 kB"},
             Case{9'999, false, "9.9 kB"},
             Case{9'999, true, "10 kB"},
             Case{300'000'000, false, "300 MB"},
             Case{999'999'999, false, "999 MB"},
             Case{999'000'001, true, "1.0 GB"},
             Case{1'150'000'000, true, "1.2 GB"},
             Case{1'150'000'000, false, "1.1 GB"},
             Case{18'446'744'073'709'551'615ull, false, "18 EB"},
         })
        EXPECT_EQ(human_size(bytes, up), text) << bytes << (up ? " up" : " down");
}

}  // namespace
}  // namespace corvanta::backup
