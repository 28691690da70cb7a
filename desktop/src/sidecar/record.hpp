#pragma once
// The record of the server this program started, kept beside its log in the
// data directory ("sidecar.pid"). A copy of the program that ended without
// stopping its server leaves the record behind, so the next copy can tell
// that server, which is its own to replace, from one that someone started by
// hand, which it must leave alone.

#include "base/result.hpp"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace corvanta::sidecar {

// What the record holds: the process id, its start time in clock ticks after
// boot (/proc/<pid>/stat field 22) and the boot it belongs to. A process id
// alone is reused; with its start time and the boot it names one process.
struct ServerRecord {
    pid_t pid = 0;
    uint64_t start_time = 0;
    std::string boot_id;

    bool operator==(const ServerRecord&) const = default;
};

// "<pid> <start time> <boot id>" and a line break; nothing for anything else.
std::string format_server_record(const ServerRecord& record);
std::optional<ServerRecord> parse_server_record(std::string_view text);

// The record of the process `pid` as it runs now; nothing once it has gone.
std::optional<ServerRecord> record_of_process(pid_t pid);

// Writes the record of the child `pid`, just spawned, into the data
// directory: under a temporary name first and then renamed, so a reader never
// sees half of it, and readable by us alone.
[[nodiscard]] Status write_server_record(const std::filesystem::path& data_dir, pid_t pid);

// Removes the record written for `pid`, when it is the last one written; any
// other call does nothing. For the moment the child is stopped or seen ended.
void remove_server_record(pid_t pid);

// When the data directory's record names a live process of ours, that is a
// server an earlier copy of the program left running: its process group is
// killed, and this returns once the process is gone and the port is free, or
// a few seconds have passed. True when it ended one. A record that names no
// such process is stale and removed.
bool end_recorded_server(const std::filesystem::path& data_dir);

}  // namespace corvanta::sidecar
