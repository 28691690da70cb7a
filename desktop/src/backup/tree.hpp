#pragma once
// Measuring, copying and removing a tree of files through directory
// descriptors, never following a symbolic link.

#include "backup/backup.hpp"
#include "base/result.hpp"
#include "base/unique_fd.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <string>
#include <vector>

namespace corvanta::backup::detail {

// What a tree takes: the sum of its regular files' sizes (what the progress
// counts), and what a full copy of it would take on disk.
struct Measure {
    uint64_t file_bytes = 0;
    uint64_t disk_bytes = 0;
};

// Adds the entry `name` of the folder `dir`, and all below it, to `into`.
// `block_size` is the allocation unit of the file system the copy goes to.
[[nodiscard]] Status measure(int dir, const std::string& name, uint64_t block_size, Measure& into);

// Copies entries from one folder to another. Nothing is synced here: the
// caller syncs the copy's file system once the whole tree is in.
class TreeCopier {
public:
    TreeCopier(uint64_t total_bytes, const Progress& progress);

    // Copies the entry `name` of `from` into `to` under the same name.
    [[nodiscard]] Status copy(int from, int to, const std::string& name);

    uint64_t copied_bytes() const { return copied_; }
    uint64_t reflinked_bytes() const { return reflinked_; }
    // The entry, relative to where the copy started, whose copy failed.
    const std::string& failed_at() const { return failed_at_; }

private:
    Status copy_entry(int from, int to, const std::string& name, const std::string& relative);
    Status copy_file(int from, int to, const std::string& name, const std::string& relative);
    Status copy_folder(int from, int to, const std::string& name, const std::string& relative);
    Status copy_link(int from, int to, const std::string& name, const std::string& relative, const struct stat& info);
    Status copy_contents(int in, int out, uint64_t size);
    Status failed(const std::string& relative, int errnum);
    void advance(uint64_t bytes);

    uint64_t total_;
    const Progress& progress_;
    uint64_t copied_ = 0;
    uint64_t reflinked_ = 0;
    uint64_t reported_ = 0;
    // Once the file system has refused one way of copying, later files go
    // straight to the next.
    bool try_clone_ = true;
    bool try_copy_range_ = true;
    std::vector<char> buffer_;
    std::string failed_at_;
};

// Removes the entry `name` of `dir` and everything below it, links as links.
// Folders are made writable first, so read-only folders in a copy go too.
// Nothing there is an error.
[[nodiscard]] Status remove_tree(int dir, const std::string& name);

// The names in the folder `dir` ("." and ".." left out).
[[nodiscard]] Result<std::vector<std::string>> list_folder(int dir);

// Opens `name` in `dir` for reading without updating its access time where
// the system lets us (only a file's owner may ask for that), never following
// a symbolic link in its place.
[[nodiscard]] Result<UniqueFd> open_quietly(int dir, const std::string& name, int flags);

}  // namespace corvanta::backup::detail
