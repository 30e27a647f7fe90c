// base/atomic_file.cpp
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "base/atomic_write_hold.h"
#include "base/file_io.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "base/stale_temporaries.h"
#include "base/unique_fd.h"

namespace kavro {
namespace fs = std::filesystem;
namespace {

// Names temporary files; taken and incremented in one step. Only uniqueness
// matters, so relaxed ordering is enough.
std::atomic<std::uint64_t> staging_sequence{0};

// The writes under way, for hold_atomic_writes().
struct WriteTurns {
  // under_way counts writes between WriteTurn construction and destruction; held, once set by
  // hold_atomic_writes, stops new turns from starting.
  std::mutex mu;  // guards under_way, held
  std::condition_variable changed;
  int under_way = 0;
  bool held = false;
};

WriteTurns& write_turns() {
  static WriteTurns* turns = new WriteTurns;  // lives with the process: writers may outlive main
  return *turns;
}

// One write's turn: waits while writes are held, counts the write under way.
class WriteTurn {
 public:
  WriteTurn() {
    WriteTurns& turns = write_turns();
    std::unique_lock lock(turns.mu);
    // A new write blocks here for as long as held is set, before it touches the file system.
    turns.changed.wait(lock, [&] { return !turns.held; });
    ++turns.under_way;
  }
  ~WriteTurn() {
    WriteTurns& turns = write_turns();
    std::lock_guard lock(turns.mu);
    --turns.under_way;
    // Wakes hold_atomic_writes, which waits for under_way to reach zero, and any writers waiting
    // on held.
    turns.changed.notify_all();
  }
  WriteTurn(const WriteTurn&) = delete;
  WriteTurn& operator=(const WriteTurn&) = delete;
};

bool is_special_name(const fs::path& name) { return name.empty() || name == "." || name == ".."; }

// The longest name an entry of `folder` may have; NAME_MAX when the file
// system does not say.
std::size_t name_limit(const fs::path& folder) {
  // An empty folder is a bare file name's parent, which is the working folder, so "." is asked
  // about instead.
  const long limit = ::pathconf(folder.empty() ? "." : folder.c_str(), _PC_NAME_MAX);
  return limit > 0 ? static_cast<std::size_t>(limit) : NAME_MAX;
}

// UTF-8 continuation bytes have the form 10xxxxxx; a cut must not land just before one.
bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

}  // namespace

std::string temporary_name(const fs::path& file_name, pid_t pid, std::uint64_t seq,
                           std::size_t name_max) {
  const std::string suffix = "." + std::to_string(pid) + "-" + std::to_string(seq) + ".tmp";
  std::string name = path_to_text(file_name);
  // "index.json" with pid 812 and seq 0 gets the 10-byte suffix ".812-0.tmp", 20 bytes in all, so
  // no cut is needed.
  if (name.size() + suffix.size() > name_max) {
    // keep is first the largest prefix length that still fits; it then moves back while name[keep]
    // is a continuation byte, so the cut falls before a whole character.
    std::size_t keep = name_max > suffix.size() ? name_max - suffix.size() : 0;
    while (keep > 0 && is_continuation_byte(name[keep])) --keep;
    if (keep == 0) {  // not even one character fits: keep the first one anyway
      // Here the first whole character is kept even past the limit: ten "会" (3 bytes each) with
      // limit 14 and suffix ".4194304-7.tmp" (14 bytes) gives keep 3 and a 17-byte name.
      keep = 1;
      while (keep < name.size() && is_continuation_byte(name[keep])) ++keep;
    }
    name.resize(keep);
  }
  return name + suffix;
}

namespace {

Status write_replacing(const fs::path& target, std::string_view bytes, mode_t mode,
                       WrittenFile& written, bool sweep) {
  // The turn is taken before any step, so a hold waits for folder creation, writing and rename
  // alike.
  const WriteTurn turn;
  // has_relative_path is false for "" and for a bare root such as "/".
  if (target.empty() || !target.has_relative_path()) {
    return InvalidArgument("Write target has no parent directory");
  }
  const fs::path parent = target.parent_path();
  // A bare file name has an empty parent; nothing is created, and the temporary and target are
  // then relative to the working folder.
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return os_error(ec);
  }
  const fs::path file_name = target.filename();
  // "dir/" has an empty file name, and "." and ".." name folders, not files.
  if (is_special_name(file_name)) return InvalidArgument("Write target has no file name");

  // What killed writers left here goes first: it may hold old secrets.
  if (sweep) remove_stale_temporaries(parent);

  // fetch_add returns the value before the increment, so the process's first write uses 0.
  const std::uint64_t seq = staging_sequence.fetch_add(1, std::memory_order_relaxed);
  const fs::path temp = parent / temporary_name(file_name, ::getpid(), seq, name_limit(parent));

  KAVRO_ASSIGN_OR_RETURN(UniqueFd file, create_fresh(temp, mode));  // nothing of ours to remove
  Status status = write_all(file.get(), bytes);
  // The bytes must reach the device before the rename points the target's name at them; otherwise
  // a crash could leave the new name over incomplete data.
  if (status.ok() && retry_on_eintr([&] { return ::fsync(file.get()); }) != 0) {
    status = os_error(errno);
  }
  if (status.ok() && ::fstat(file.get(), &written.status) != 0) status = os_error(errno);
  // The duplicate outlives the close below and is handed to the caller through written.
  if (status.ok()) written.descriptor.reset(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
  // close can report a deferred write error, so its status is checked before the rename.
  if (status.ok()) status = file.close();
  if (status.ok() && ::rename(temp.c_str(), target.c_str()) != 0) status = os_error(errno);
  // Each step above runs only after the previous one succeeded, so a failure here comes before or
  // at the rename and the old target is still whole; both descriptors are dropped and the
  // temporary is unlinked.
  if (!status.ok()) {
    file.reset();
    written.descriptor.reset();
    ::unlink(temp.c_str());
    return status;
  }
  // Flushes the folder entry so the rename itself survives a crash; the result is not checked.
  sync_folder(parent);
  return Status::Ok();
}

}  // namespace

Status atomic_write(const fs::path& target, std::string_view bytes, mode_t mode) {
  WrittenFile written;
  return atomic_write(target, bytes, mode, written);
}

Status atomic_write(const fs::path& target, std::string_view bytes, mode_t mode,
                    WrittenFile& written) {
  return write_replacing(target, bytes, mode, written, /*sweep=*/true);
}

// Skips the sweep but otherwise takes the same path; the written file's details are discarded.
Status atomic_write_in_swept_folder(const fs::path& target, std::string_view bytes, mode_t mode) {
  WrittenFile written;
  return write_replacing(target, bytes, mode, written, /*sweep=*/false);
}

bool hold_atomic_writes(std::chrono::milliseconds limit) {
  WriteTurns& turns = write_turns();
  std::unique_lock lock(turns.mu);
  turns.held = true;
  // Returns false when writes are still under way after limit; held stays set either way, so new
  // writes keep waiting in WriteTurn.
  return turns.changed.wait_for(lock, limit, [&] { return turns.under_way == 0; });
}

Result<std::optional<std::string>> read_whole_file(const fs::path& path) {
  UniqueFd file(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!file.valid()) {
    // Only a missing file becomes an absent result; every other open failure is an error.
    if (errno == ENOENT) return std::optional<std::string>();
    return os_error(errno);
  }
  std::string bytes;
  struct stat st {};
  // The size only sizes the buffer; files that report no size, or aren't regular, are still read
  // until the end.
  if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    bytes.reserve(static_cast<size_t>(st.st_size));
  }
  KAVRO_RETURN_IF_ERROR(read_all(file.get(), bytes));
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace kavro
