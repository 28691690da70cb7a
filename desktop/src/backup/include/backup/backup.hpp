#pragma once
// The copy of the knowledge base that an update keeps: the data directory's
// "pgdata" and "storage", copied into <data directory>/backups/<version>-<UTC
// time>/ before a new version is installed, so that a migration that goes
// wrong on the first start of the new server can be undone by hand.
//
// The copy is taken while no server writes to the data: making sure that no
// server of ours runs is the caller's job. Everything here blocks (a plain
// copy of a large knowledge base takes a while), so the caller runs it on a
// background thread.

#include "base/result.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvanta::backup {

// The folder of the data directory that holds the copies.
inline constexpr std::string_view kBackupsFolder = "backups";
// The file inside a copy that says the program made it and what it holds.
inline constexpr std::string_view kMarkerFile = "corvanta-backup.json";
// How many copies made by updates are kept: the newest, and the one before.
inline constexpr size_t kCopiesKept = 2;
// How the refusal for want of space begins: that text is whole as it stands,
// where any other failure needs saying what it stopped.
inline constexpr std::string_view kNoSpaceText = "Not enough free space to keep a copy of your knowledge base";

// One copy made by an update.
struct KeptCopy {
    std::filesystem::path folder;  // <data directory>/backups/<version>-<time>
    std::string version;           // the version that was running when it was taken
    std::string created;           // UTC, "2026-12-18T02:44:32Z"
    uint64_t bytes = 0;            // the size of the files in it
    // Of those, the bytes that share their blocks with the data directory
    // (reflinks); known only for the copy just made, 0 in a listing.
    uint64_t reflinked_bytes = 0;
};

// Told the bytes copied so far and the bytes to copy, both counting the
// regular files' sizes: first (0, total) once the data has been measured,
// then as the copy goes (at most about 200 times), and (total, total) once
// the copy is complete. Called on the thread that runs the copy.
using Progress = std::function<void(uint64_t done, uint64_t total)>;

// Keeps a copy of the data directory's "pgdata" and "storage" (the server's
// log and the backups folder stay out), then removes the copies of earlier
// updates beyond the newest one before it.
//
// - Space is checked first: what the copy needs, with a margin, against the
//   free space of the file system that will hold it. When it does not fit,
//   nothing is copied and the error says both sizes.
// - The copy is made under a hidden temporary name, and renamed to its real
//   name only once it is complete and on disk (its file system synced), so a
//   folder with a copy's name always holds a whole copy. File contents are shared with
//   the data (reflinks) where the file system can, copied in the kernel
//   where it can, read and written otherwise.
// - Permissions and access and modification times are kept. Symbolic links
//   are copied as links, with the same target text, and never followed:
//   nothing outside the data directory is read. Anything that is not a file,
//   a folder or a link (a socket, a FIFO, a device) is left out.
// - A failure (an unreadable file, a full disk) removes the partial copy and
//   answers the system's error text; earlier copies are only removed once the
//   new one is complete. The data directory is never written to, and its
//   files are opened without updating their access times.
//
// Answers nothing, and makes nothing, when the data directory holds neither
// "pgdata" nor "storage" (a fresh installation has no knowledge base yet).
[[nodiscard]] Result<std::optional<KeptCopy>> keep_copy(const std::filesystem::path& data_dir,
                                                        std::string_view running_version, const Progress& progress);

// The copies made by updates in the data directory's backups folder, newest
// first. A folder counts only when its name has the exact form of ours and it
// holds our marker naming the same version; nothing else there is ours.
std::vector<KeptCopy> list_copies(const std::filesystem::path& data_dir);

// A size for people, in decimal units with at most three digits: "812 bytes",
// "4.0 kB", "300 MB", "1.2 GB". `round_up` rounds away from zero, for a size
// that must not be understated (what is needed); otherwise towards it (what
// is free).
std::string human_size(uint64_t bytes, bool round_up);

}  // namespace corvanta::backup
