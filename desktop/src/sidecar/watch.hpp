#pragma once
// The supervisor's own use of the exit watch: armed once a start has seen the
// child answer, taken back by the stop.

#include "base/unique_fd.hpp"

#include <sys/types.h>

#include <filesystem>
#include <optional>

namespace corvanta::sidecar {

// A descriptor that refers to the process `pid` for as long as it is open,
// even once the id is free again; empty when the system cannot give one.
// Call it while the child is in the slot and so not yet reaped.
UniqueFd open_process(pid_t pid);

// Watches the process on a thread of its own until it ends; an end on its
// own, with the child still in the slot, empties the slot and goes to the
// exit listener.
void start_watch(UniqueFd process, pid_t pid, std::filesystem::path data_dir);

// Waits for the last watch to finish; its child must already be gone.
void end_watch();

// A child that ended on its own and was reaped by whoever looked at the slot
// first (a status or start request): its watch may find the slot empty and
// still owes the page the news. Call both with the slot locked.
void note_reaped(pid_t pid, int exit_status);
// A new child in the slot: a note with its id is of an older process.
void forget_reaped(pid_t pid);
// The exit status noted for `pid`, left for its watch. Call with the slot
// locked or after the child has left it.
std::optional<int> reaped_status(pid_t pid);

}  // namespace corvanta::sidecar
