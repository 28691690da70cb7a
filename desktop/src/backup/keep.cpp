#include "backup/backup.hpp"

#include "base/files.hpp"
#include "base/json.hpp"
#include "base/log.hpp"
#include "tree.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <format>
#include <thread>
#include <utility>

namespace corvanta::backup {

namespace fs = std::filesystem;

namespace {

// What the copy holds: the server's database and its file storage.
constexpr std::array<std::string_view, 2> kParts = {"pgdata", "storage"};

// Room left over after the copy, so that keeping it does not leave the disk
// full for the migration that follows and for everything else the user runs.
constexpr uint64_t kMarginBytes = 64ull << 20;
uint64_t with_margin(uint64_t bytes) { return bytes + bytes / 20 + kMarginBytes; }

// "20261218T024432Z": the basic form of an ISO 8601 UTC time, which sorts as
// text in time order and has no character a file name could mind.
constexpr size_t kTimeLength = 16;
constexpr std::string_view kPartialSuffix = ".partial";

bool is_version_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '+' ||
           c == '-';
}

bool is_version(std::string_view text) {
    return !text.empty() && text.front() != '.' && std::ranges::all_of(text, is_version_char);
}

bool is_basic_time(std::string_view text) {
    if (text.size() != kTimeLength || text[8] != 'T' || text[15] != 'Z') return false;
    for (size_t i = 0; i < 15; ++i)
        if (i != 8 && (text[i] < '0' || text[i] > '9')) return false;
    return true;
}

struct CopyName {
    std::string version;
    std::string time;  // basic form
};

// The version and time of a copy's folder name "<version>-<time>", or
// nothing for any other name.
std::optional<CopyName> parse_copy_name(std::string_view name) {
    if (name.size() < kTimeLength + 2 || name[name.size() - kTimeLength - 1] != '-') return std::nullopt;
    const std::string_view version = name.substr(0, name.size() - kTimeLength - 1);
    const std::string_view time = name.substr(name.size() - kTimeLength);
    if (!is_version(version) || !is_basic_time(time)) return std::nullopt;
    return CopyName{std::string(version), std::string(time)};
}

// "2026-12-18T02:44:32Z" from "20261218T024432Z".
std::string extended_time(std::string_view basic) {
    return std::format("{}-{}-{}T{}:{}:{}Z", basic.substr(0, 4), basic.substr(4, 2), basic.substr(6, 2),
                       basic.substr(9, 2), basic.substr(11, 2), basic.substr(13, 2));
}

std::string basic_time_now() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    char text[kTimeLength + 1];
    std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &utc);
    return text;
}

std::string copy_name(std::string_view version, std::string_view time) { return std::format("{}-{}", version, time); }

// The time of a new copy of `version`, one that no copy in `backups` is named
// with yet. Names go to the second, and an update tried again at once after a
// refusal takes a second copy within the same second: it waits for the next
// second rather than fail on the first copy's name.
std::string unused_copy_time(const UniqueFd& backups, std::string_view version) {
    for (;;) {
        std::string time = basic_time_now();
        struct stat info {};
        if (!backups || ::fstatat(backups.get(), copy_name(version, time).c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0)
            return time;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// A folder left by a copy that never completed (the program or the machine
// stopped during it): ".<version>-<time>.partial".
bool is_partial_name(std::string_view name) {
    return name.size() > 1 + kPartialSuffix.size() && name.front() == '.' && name.ends_with(kPartialSuffix) &&
           parse_copy_name(name.substr(1, name.size() - 1 - kPartialSuffix.size())).has_value();
}

// Our marker in the folder `name` of `backups`, when it is there and names
// `version`.
std::optional<Json> read_marker(int backups, const std::string& name, std::string_view version) {
    auto folder = detail::open_quietly(backups, name, O_DIRECTORY);
    if (!folder) return std::nullopt;
    auto marker = detail::open_quietly(folder->get(), std::string(kMarkerFile), O_NONBLOCK);
    if (!marker) return std::nullopt;
    struct stat info {};
    if (::fstat(marker->get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > 4096) return std::nullopt;
    std::string text(static_cast<size_t>(info.st_size), '\0');
    if (::read(marker->get(), text.data(), text.size()) != static_cast<ssize_t>(text.size())) return std::nullopt;
    Json json = Json::parse(text, nullptr, false);
    if (!json.is_object()) return std::nullopt;
    const auto named = json.find("version");
    if (named == json.end() || !named->is_string() || named->get<std::string>() != version) return std::nullopt;
    return json;
}

// The copies in the open backups folder, newest first.
std::vector<KeptCopy> list_in(int backups, const fs::path& backups_path) {
    auto names = detail::list_folder(backups);
    if (!names) return {};
    std::vector<std::pair<std::string, KeptCopy>> found;  // (time, copy)
    for (const auto& name : *names) {
        const auto parsed = parse_copy_name(name);
        if (!parsed) continue;
        const auto marker = read_marker(backups, name, parsed->version);
        if (!marker) continue;
        KeptCopy copy{
            .folder = backups_path / name, .version = parsed->version, .created = extended_time(parsed->time)};
        if (const auto bytes = marker->find("bytes"); bytes != marker->end() && bytes->is_number_unsigned())
            copy.bytes = bytes->get<uint64_t>();
        found.emplace_back(parsed->time, std::move(copy));
    }
    std::ranges::sort(found, [](const auto& a, const auto& b) {
        return std::tie(a.first, a.second.folder) > std::tie(b.first, b.second.folder);
    });
    std::vector<KeptCopy> copies;
    for (auto& [time, copy] : found) copies.push_back(std::move(copy));
    return copies;
}

// The partial copy, removed unless the copy completes, and the backups folder
// with it when this copy made it. Made before either exists, so every way out
// of a failed copy leaves the backups folder as it was.
class PartialCopy {
public:
    PartialCopy(int data_dir, const UniqueFd& backups, bool made_backups, std::string name)
        : data_dir_(data_dir), backups_(backups), made_backups_(made_backups), name_(std::move(name)) {}
    PartialCopy(const PartialCopy&) = delete;
    PartialCopy& operator=(const PartialCopy&) = delete;
    ~PartialCopy() {
        if (complete_) return;
        if (backups_) {
            if (auto removed = detail::remove_tree(backups_.get(), name_); !removed)
                log_line(std::format("could not remove the partial copy of the knowledge base {}: {}", name_,
                                     removed.error()));
        }
        if (made_backups_) ::unlinkat(data_dir_, std::string(kBackupsFolder).c_str(), AT_REMOVEDIR);
    }
    void complete() { complete_ = true; }

private:
    int data_dir_;
    const UniqueFd& backups_;
    bool made_backups_;
    std::string name_;
    bool complete_ = false;
};

Status sync(int fd) {
    if (::fsync(fd) != 0) return fail(os_error_text(errno));
    return {};
}

// Removes the copies beyond the one just made and the newest other one.
// A copy that cannot be removed stays, with a line on standard error: the new
// copy is complete, and the update need not wait for an old one.
void remove_older_copies(int backups, const fs::path& backups_path, const std::string& kept_name) {
    size_t others_kept = 0;
    for (const auto& copy : list_in(backups, backups_path)) {
        const std::string name = copy.folder.filename();
        if (name == kept_name || ++others_kept < kCopiesKept) continue;
        if (auto removed = detail::remove_tree(backups, name); !removed)
            log_line(std::format("could not remove the earlier copy of the knowledge base {}: {}", copy.folder.native(),
                                 removed.error()));
    }
}

}  // namespace

std::string human_size(uint64_t bytes, bool round_up) {
    if (bytes < 1000) return std::format("{} {}", bytes, bytes == 1 ? "byte" : "bytes");
    const auto divide = [round_up](uint64_t a, uint64_t b) { return a / b + (round_up && a % b != 0 ? 1 : 0); };
    uint64_t unit = 1000;
    for (const char* name : {"kB", "MB", "GB", "TB", "PB"}) {
        if (bytes / unit < 10) {
            const uint64_t tenths = divide(bytes, unit / 10);
            if (tenths < 100) return std::format("{}.{} {}", tenths / 10, tenths % 10, name);
        }
        if (const uint64_t whole = divide(bytes, unit); whole < 1000) return std::format("{} {}", whole, name);
        unit *= 1000;
    }
    return std::format("{} EB", divide(bytes, unit));
}

std::vector<KeptCopy> list_copies(const fs::path& data_dir) {
    const fs::path backups_path = data_dir / kBackupsFolder;
    const UniqueFd backups(::open(backups_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!backups) return {};
    return list_in(backups.get(), backups_path);
}

Result<std::optional<KeptCopy>> keep_copy(const fs::path& data_dir, std::string_view running_version,
                                          const Progress& progress) {
    if (!is_version(running_version)) return fail(std::format("not a version to name a copy by: {}", running_version));
    const UniqueFd data(::open(data_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!data) return fail(os_error_text(errno));

    std::vector<std::string> parts;
    for (const auto part : kParts) {
        struct stat info {};
        if (::fstatat(data.get(), std::string(part).c_str(), &info, AT_SYMLINK_NOFOLLOW) == 0)
            parts.emplace_back(part);
        else if (errno != ENOENT)
            return fail(os_error_text(errno));
    }
    if (parts.empty()) return std::nullopt;

    // A copy that never completed is no copy, only space taken: it goes first.
    const std::string backups_name(kBackupsFolder);
    const fs::path backups_path = data_dir / kBackupsFolder;
    UniqueFd backups(::openat(data.get(), backups_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!backups && errno != ENOENT) return fail(os_error_text(errno));
    if (backups) {
        for (const auto& name : CORVANTA_TRY(detail::list_folder(backups.get())))
            if (is_partial_name(name)) CORVANTA_TRY(detail::remove_tree(backups.get(), name));
    }

    // The copy goes where the backups folder is, which may be a file system
    // of its own; before it exists, that is the data directory's.
    struct statvfs space {};
    if (::fstatvfs(backups ? backups.get() : data.get(), &space) != 0) return fail(os_error_text(errno));
    detail::Measure measured;
    for (const auto& part : parts) CORVANTA_TRY(detail::measure(data.get(), part, space.f_frsize, measured));
    const uint64_t needed = with_margin(measured.disk_bytes);
    const uint64_t free = static_cast<uint64_t>(space.f_bavail) * space.f_frsize;
    if (needed > free)
        return fail(std::format("{} before updating: it needs {}, {} are free.", kNoSpaceText,
                                human_size(needed, true), human_size(free, false)));

    const std::string time = unused_copy_time(backups, running_version);
    const std::string name = copy_name(running_version, time);
    const std::string partial_name = std::format(".{}{}", name, kPartialSuffix);
    const bool made_backups = !backups;
    // The copies hold the user's private data: theirs alone.
    if (made_backups && ::mkdirat(data.get(), backups_name.c_str(), 0700) != 0) return fail(os_error_text(errno));
    PartialCopy partial(data.get(), backups, made_backups, partial_name);
    if (made_backups) {
        backups = UniqueFd(::openat(data.get(), backups_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!backups) return fail(os_error_text(errno));
    }
    if (::mkdirat(backups.get(), partial_name.c_str(), 0700) != 0) return fail(os_error_text(errno));
    const UniqueFd copy(::openat(backups.get(), partial_name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!copy) return fail(os_error_text(errno));

    if (progress) progress(0, measured.file_bytes);
    detail::TreeCopier copier(measured.file_bytes, progress);
    for (const auto& part : parts) {
        if (auto copied = copier.copy(data.get(), copy.get(), part); !copied) {
            log_line(std::format("could not keep a copy of the knowledge base: {}: {}",
                                 (data_dir / copier.failed_at()).native(), copied.error()));
            return fail(copied.error());
        }
    }

    const Json marker = {
        {"version", running_version}, {"created", extended_time(time)}, {"bytes", copier.copied_bytes()}};
    CORVANTA_TRY(files::write(backups_path / partial_name / kMarkerFile, to_text(marker) + "\n",
                              {.mode = 0600, .exclusive = true}));
    // Every file and folder of the copy on disk in one call: syncing each
    // file took the copy of a 200 MB knowledge base from under a second to
    // several seconds, on btrfs more than ten times the copy itself. The
    // call also reports a failed write-back of any of them.
    if (::syncfs(copy.get()) != 0) return fail(os_error_text(errno));
    // Only now does the copy get a copy's name, and the name is made to last.
    if (::renameat2(backups.get(), partial_name.c_str(), backups.get(), name.c_str(), RENAME_NOREPLACE) != 0)
        return fail(os_error_text(errno));
    partial.complete();
    // Should this fail, the copy is whole but its name may not survive a
    // crash; the disk is failing, and no update should be installed on it.
    CORVANTA_TRY(sync(backups.get()));
    if (made_backups) CORVANTA_TRY(sync(data.get()));
    if (progress) progress(measured.file_bytes, measured.file_bytes);

    remove_older_copies(backups.get(), backups_path, name);
    return KeptCopy{.folder = backups_path / name,
                    .version = std::string(running_version),
                    .created = extended_time(time),
                    .bytes = copier.copied_bytes(),
                    .reflinked_bytes = copier.reflinked_bytes()};
}

}  // namespace corvanta::backup
