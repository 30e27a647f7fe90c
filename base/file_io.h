// base/file_io.h
// The POSIX steps the file readers and the crash-safe writers share: reading
// to the end, writing a whole buffer, creating a fresh temporary, a rename
// that never replaces, and flushing a folder after a rename in it.
// Free functions, safe from any thread; every descriptor is opened
// O_CLOEXEC and EINTR is retried.
//
//   KAVRO_ASSIGN_OR_RETURN(UniqueFd file, create_fresh(temp, 0600));
//   KAVRO_RETURN_IF_ERROR(write_all(file.get(), bytes));
//   ... fsync, close, rename over the target ...
//   sync_folder(target.parent_path());
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/unique_fd.h"

namespace kavro {

// Reads from the descriptor's offset to the end of the file into `out`
// (replacing what it held), going on after EINTR. Fails with the system's
// text.
Status read_all(int fd, std::string& out);

// Writes all of `bytes` at the descriptor's offset, going on after short
// writes and EINTR. Fails with the system's text (a write that takes nothing
// counts as ENOSPC).
Status write_all(int fd, std::string_view bytes);

// Creates `path` for writing, never through a link (O_EXCL, O_NOFOLLOW), with
// `mode` less the umask. A stale file of that name (left by a killed process
// whose id was reused) is removed first, so its permissions or a link there
// never carry over. Fails with the system's text.
Result<UniqueFd> create_fresh(const std::filesystem::path& path, mode_t mode);

// Whether an entry (a file, a folder, a link even if it dangles) is at
// `path`, without following a last link. `exists_no_follow` counts a failed
// look (no search right on a folder above) as present, for callers that must
// never replace what they could not see; `entry_exists` counts it as absent.
bool exists_no_follow(const std::filesystem::path& path);
bool entry_exists(const std::filesystem::path& path);

// Renames `from` to `to` unless something (a file, a folder, a link) is
// already at `to`: answers false then, and both stay as they were. No race
// can replace what is at `to` (renameat2 with RENAME_NOREPLACE, or a hard
// link and an unlink where the file system has no such rename). Fails with
// the system's text; `from` then stays where it is.
Result<bool> rename_if_free(const std::filesystem::path& from, const std::filesystem::path& to);

// Makes the folder's entries (a rename into it) durable; "" is the current
// folder. Best effort: failures are ignored.
void sync_folder(const std::filesystem::path& folder);

}  // namespace kavro
