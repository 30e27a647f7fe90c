// base/atomic_file.cpp
#include "base/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>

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

bool is_special_name(const fs::path& name) { return name.empty() || name == "." || name == ".."; }

}  // namespace

Status atomic_write(const fs::path& target, std::string_view bytes, mode_t mode) {
  WrittenFile written;
  return atomic_write(target, bytes, mode, written);
}

Status atomic_write(const fs::path& target, std::string_view bytes, mode_t mode,
                    WrittenFile& written) {
  if (target.empty() || !target.has_relative_path()) {
    return InvalidArgument("Write target has no parent directory");
  }
  const fs::path parent = target.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    fs::create_directories(parent, ec);
    if (ec) return os_error(ec);
  }
  const fs::path file_name = target.filename();
  if (is_special_name(file_name)) return InvalidArgument("Write target has no file name");

  // What killed writers left here goes first: it may hold old secrets.
  remove_stale_temporaries(parent);

  const std::uint64_t seq = staging_sequence.fetch_add(1, std::memory_order_relaxed);
  const fs::path temp = parent / (path_to_text(file_name) + "." + std::to_string(::getpid()) + "-" +
                                  std::to_string(seq) + ".tmp");

  KAVRO_ASSIGN_OR_RETURN(UniqueFd file, create_fresh(temp, mode));  // nothing of ours to remove
  Status status = write_all(file.get(), bytes);
  if (status.ok() && retry_on_eintr([&] { return ::fsync(file.get()); }) != 0) {
    status = os_error(errno);
  }
  if (status.ok() && ::fstat(file.get(), &written.status) != 0) status = os_error(errno);
  if (status.ok()) written.descriptor.reset(::fcntl(file.get(), F_DUPFD_CLOEXEC, 0));
  if (status.ok()) status = file.close();
  if (status.ok() && ::rename(temp.c_str(), target.c_str()) != 0) status = os_error(errno);
  if (!status.ok()) {
    file.reset();
    written.descriptor.reset();
    ::unlink(temp.c_str());
    return status;
  }
  sync_folder(parent);
  return Status::Ok();
}

Result<std::optional<std::string>> read_whole_file(const fs::path& path) {
  UniqueFd file(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!file.valid()) {
    if (errno == ENOENT) return std::optional<std::string>();
    return os_error(errno);
  }
  std::string bytes;
  struct stat st {};
  if (::fstat(file.get(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    bytes.reserve(static_cast<size_t>(st.st_size));
  }
  KAVRO_RETURN_IF_ERROR(read_all(file.get(), bytes));
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace kavro
