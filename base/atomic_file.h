// base/atomic_file.h
// Whole-file reads and the crash-safe file replace: the new bytes go to a
// temporary sibling "{file}.{pid}-{seq}.tmp" (the file name cut short when
// the whole would pass the folder's name limit), are flushed to the device,
// and the temporary is renamed over the target, so a reader (or a crash) sees
// either the old file or the new one, never a partial file.
// Free functions, safe from any thread; the only shared state is the
// process-wide staging counter (atomic). Every descriptor is opened O_CLOEXEC.
//
//   KAVRO_RETURN_IF_ERROR(atomic_write(dir / "session.json", text));
//   KAVRO_RETURN_IF_ERROR(atomic_write(dir / "secret.key", key, 0600));
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"
#include "base/unique_fd.h"

namespace kavro {

// Replaces `target` with exactly `bytes`:
//  1. the target's parent folder is created with all missing parents (0777
//     less the umask); a bare file name means the current folder;
//  2. stale temporaries of killed writers in that folder are removed
//     (base/stale_temporaries.h);
//  3. the bytes are written to temporary_name(file name, pid, seq, the
//     folder's name limit) in that folder, where seq is the next value of the
//     process-wide staging counter (from 0);
//  4. the temporary is flushed (fsync), closed and renamed over the target,
//     then the folder is flushed too (failures of that last flush are ignored).
// Permissions: the temporary, and so the new target, is always created afresh
// with `mode` less the process's umask, exactly as open(2) applies it; a stale
// file of the temporary's name (left by a killed process whose id was reused)
// is removed first, so its permissions or a link there never carry over. Pass
// 0600 for owner-only files. The old target's permissions are not kept.
// Failures: "Write target has no parent directory" (empty path or a root),
// "Write target has no file name" (the path ends in a separator, "." or ".."),
// otherwise the operating system's text (os_error_text). On failure the
// temporary is removed and the old target is untouched.
Status atomic_write(const std::filesystem::path& target, std::string_view bytes,
                    mode_t mode = 0666);
// What atomic_write wrote: the file's status, taken from its descriptor
// before the rename (so another writer's later replace cannot be mistaken for
// it), and a descriptor of the file, or none when it could not be had. While
// the descriptor is held the file's inode is not freed, so no later replace
// can be given its number: device, inode, size and modification time then
// identify this version even when the file system's coarse clock stamps a
// later version with the same time.
struct WrittenFile {
  struct stat status {};
  UniqueFd descriptor;
};
// The same, also giving the file written.
Status atomic_write(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                    WrittenFile& written);

// atomic_write without its step 2, for a writer of many files into one
// folder that swept it (remove_stale_temporaries) once before its first
// write: the sweep reads the whole folder, so one before every file made
// writing n files cost n times the folder.
Status atomic_write_in_swept_folder(const std::filesystem::path& target, std::string_view bytes,
                                    mode_t mode = 0666);

// The name of atomic_write's temporary for a target called `file_name`, in a
// folder whose entries hold at most `name_max` bytes:
// "{file name}.{pid}-{seq}.tmp", the file name taken as UTF-8 with ill-formed
// bytes replaced. When that would not fit, the file name is cut at a
// character boundary so that it does (keeping at least one character), so
// any target name gets a temporary and the stale-temporary sweep
// (base/stale_temporaries.h) still knows it by its ".{pid}-{seq}.tmp" end.
std::string temporary_name(const std::filesystem::path& file_name, pid_t pid, std::uint64_t seq,
                           std::size_t name_max);

// The whole file's bytes; absent when the file does not exist. Any other
// failure (a folder, no permission, an I/O error) is the system's text.
Result<std::optional<std::string>> read_whole_file(const std::filesystem::path& path);

}  // namespace kavro
