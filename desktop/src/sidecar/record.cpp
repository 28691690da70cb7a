// The server's record in the data directory, and ending the server that an
// earlier copy of the program left running.

#include "record.hpp"

#include "loopback.hpp"
#include "sidecar/sidecar.hpp"
#include "watch.hpp"

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/text.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <format>
#include <mutex>
#include <thread>

namespace corvanta::sidecar {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kRecordMaxBytes = 256;
// /proc/<pid>/stat is one line of a few hundred bytes.
constexpr std::size_t kStatMaxBytes = 4096;
// How long ending an earlier copy's server may take before the start goes on
// and lets the port decide: a SIGKILL takes effect at once, unless the process
// is stuck inside the kernel.
constexpr std::chrono::seconds kEndLimit{5};
constexpr std::chrono::milliseconds kPortPause{20};

fs::path record_path(const fs::path& data_dir) { return data_dir / "sidecar.pid"; }

// The record written last, for removing it by the child's id alone: the
// places that see a child end know its id, not the data directory it was
// started with.
struct Written {
    std::mutex mutex;
    std::optional<std::pair<pid_t, fs::path>> record;
};

Written& written() {
    static Written value;
    return value;
}

template <class T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The next field of `text` split at single spaces, taken off its front.
std::string_view next_field(std::string_view& text) {
    const auto space = text.find(' ');
    const std::string_view field = text.substr(0, space);
    text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
    return field;
}

std::optional<std::string> current_boot_id() {
    const auto text = files::read_regular("/proc/sys/kernel/random/boot_id", kRecordMaxBytes);
    if (!text) return std::nullopt;
    const std::string_view id = trim_ascii(*text);
    if (id.empty() || id.find(' ') != std::string_view::npos) return std::nullopt;
    return std::string(id);
}

struct ProcessStat {
    pid_t group = 0;
    uint64_t start_time = 0;
};

std::optional<ProcessStat> process_stat(pid_t pid) {
    const auto text = files::read_regular(std::format("/proc/{}/stat", pid), kStatMaxBytes);
    if (!text) return std::nullopt;
    // "pid (name) state ppid pgrp ...": the name may hold spaces and
    // parentheses, so the fields are counted after its last ')'.
    const auto name_end = text->rfind(')');
    if (name_end == std::string::npos) return std::nullopt;
    std::string_view rest = std::string_view(*text).substr(name_end + 1);
    if (!rest.starts_with(' ')) return std::nullopt;
    rest.remove_prefix(1);
    ProcessStat stat;
    for (int field = 3; field <= 22; ++field) {
        const std::string_view value = next_field(rest);
        if (field == 5) {
            const auto group = number<pid_t>(value);
            if (!group) return std::nullopt;
            stat.group = *group;
        } else if (field == 22) {
            const auto start = number<uint64_t>(value);
            if (!start) return std::nullopt;
            stat.start_time = *start;
        }
    }
    return stat;
}

// Only a process of our own user can be a server we started.
bool is_ours(pid_t pid) {
    struct stat info {};
    return ::stat(std::format("/proc/{}", pid).c_str(), &info) == 0 && info.st_uid == ::geteuid();
}

void remove_file(const fs::path& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        log_line(std::format("could not remove {}: {}", path_to_text(path), os_error_text(errno)));
}

bool port_is_free() { return !connect_loopback(kSidecarPort, kPortCheckLimit).has_value(); }

}  // namespace

std::string format_server_record(const ServerRecord& record) {
    return std::format("{} {} {}\n", record.pid, record.start_time, record.boot_id);
}

std::optional<ServerRecord> parse_server_record(std::string_view text) {
    if (!text.ends_with('\n')) return std::nullopt;
    text.remove_suffix(1);
    const auto pid = number<pid_t>(next_field(text));
    const auto start_time = number<uint64_t>(next_field(text));
    const std::string_view boot_id = next_field(text);
    const bool id_like = !boot_id.empty() && std::ranges::all_of(boot_id, [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-';
    });
    if (!pid || *pid <= 0 || !start_time || !id_like || !text.empty()) return std::nullopt;
    return ServerRecord{*pid, *start_time, std::string(boot_id)};
}

std::optional<ServerRecord> record_of_process(pid_t pid) {
    auto boot_id = current_boot_id();
    const auto stat = process_stat(pid);
    if (!boot_id || !stat) return std::nullopt;
    return ServerRecord{pid, stat->start_time, std::move(*boot_id)};
}

Status write_server_record(const fs::path& data_dir, pid_t pid) {
    const auto record = record_of_process(pid);
    if (!record) return fail(std::format("process {} cannot be read", pid));
    const fs::path path = record_path(data_dir);
    fs::path temporary = path;
    temporary += ".new";
    CORVANTA_TRY(files::write(temporary, format_server_record(*record), {.mode = 0600, .exact_mode = true}));
    if (::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        remove_file(temporary);
        return fail(os_error_text(error));
    }
    std::lock_guard lock(written().mutex);
    written().record.emplace(pid, path);
    return {};
}

void remove_server_record(pid_t pid) {
    std::lock_guard lock(written().mutex);
    auto& record = written().record;
    if (!record || record->first != pid) return;
    remove_file(record->second);
    record.reset();
}

bool end_recorded_server(const fs::path& data_dir) {
    const fs::path path = record_path(data_dir);
    const auto text = files::read_regular(path, kRecordMaxBytes);
    if (!text) return false;  // no record: nothing of ours was left running
    const auto recorded = parse_server_record(*text);

    // The descriptor keeps naming the process it was opened for, so once the
    // process behind it is confirmed to be the recorded one, the signal can
    // reach no other, even should the id be reused meanwhile.
    UniqueFd process;
    if (recorded && is_ours(recorded->pid)) process = open_process(recorded->pid);
    const auto stat = recorded && process ? process_stat(recorded->pid) : std::nullopt;
    if (!stat || stat->start_time != recorded->start_time || current_boot_id() != recorded->boot_id) {
        remove_file(path);
        return false;
    }

    // Our servers lead a group of their own, and what they started is in it;
    // a process that leads no group is signalled alone, so that a group it
    // merely belongs to (a terminal's job, a session) is never touched.
    const pid_t pid = recorded->pid;
    if (stat->group == pid)
        ::kill(-pid, SIGKILL);
    else
        ::syscall(SYS_pidfd_send_signal, process.get(), SIGKILL, nullptr, 0);
    log_line(std::format("stopping the server (process {}) that an earlier copy of the program left running", pid));

    const auto deadline = std::chrono::steady_clock::now() + kEndLimit;
    pollfd ended{process.get(), POLLIN, 0};
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        const int ready = ::poll(&ended, 1, static_cast<int>(left.count()));
        if (ready > 0 || (ready < 0 && errno != EINTR)) break;
    }
    // The port is free once the last process of the group holding the
    // listening socket has gone, which may be just after the leader.
    while (!port_is_free() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(kPortPause);
    remove_file(path);
    return true;
}

}  // namespace corvanta::sidecar
