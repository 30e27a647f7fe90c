// base/child_writes.h
// Output that a short-lived child process writes for the program, so that no
// thread of the program waits on it: the last lines of a process that ends
// without its orderly close, whose standard error may be a pipe nobody reads
// and whose log folder may sit on a file system that hangs (a frozen or dead
// mount). Linux lets no process end while one of its threads is inside a
// write to such a file system, SIGKILL included; a child stuck there holds
// only itself, and its bytes land once the file takes them, also after the
// program is gone.
//
//   std::vector<PlacedBytes> writes = {{{STDERR_FILENO}, "kavro-desk: ending\n"}};
//   write_from_child(writes, std::chrono::milliseconds(500));  // kDone, kLeftRunning, ...
//   ::_exit(0);
//
// Safe from any thread, also while other threads hold locks of the C library
// (the child makes system calls only, and allocates nothing).
#pragma once

#include <chrono>
#include <filesystem>
#include <span>
#include <string>

namespace kavro {

// Where bytes go: an open descriptor the child inherits (when `fd` >= 0), or
// else a file the child appends to, created with mode 0666 (before the umask)
// when missing.
struct OutputPlace {
  int fd = -1;
  std::filesystem::path file;
};

struct PlacedBytes {
  OutputPlace place;
  std::string bytes;
};

enum class ChildWrites {
  kDone,         // the child wrote what its places took, and is reaped
  kLeftRunning,  // the child had not finished within the limit
  kNoChild,      // no child could be made (nothing was written)
};

// Writes each piece in order from a new child process, each in one write call
// where the place takes it (a failed place is skipped, as a failed write is).
// The child keeps no descriptor of the program's but the ones it writes to,
// each until its last piece is written, so it holds no socket, pipe or file
// of the program open while it waits (standard input, output and error
// included when no piece goes there). Waits up
// to `limit` for the child to finish (and reaps it). Past the limit the child
// is left to finish by itself: once this process is gone, whoever adopts it
// reaps it; while this process runs, it stays unreaped after it ends.
ChildWrites write_from_child(std::span<const PlacedBytes> writes, std::chrono::milliseconds limit);

}  // namespace kavro
