// store/set_aside.cpp
#include "store/set_aside.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <compare>
#include <cstdint>
#include <string_view>

#include "base/file_io.h"
#include "base/log.h"
#include "base/os_error.h"
#include "base/path_text.h"
#include "base/time_format.h"

namespace kavro::store {
namespace fs = std::filesystem;
namespace {

constexpr char kSetAsideMark[] = ".corrupt-";
constexpr char kRecordSuffix[] = ".set-asides";
constexpr char kSetAsideLogTarget[] = "kavro_desk::store";

// Names taken by others while a copy is being made, after which setting
// aside fails rather than search on.
constexpr std::uint64_t kMaxTries = 1000;

std::string base_name(const fs::path& file) {
  const fs::path name = file.filename();
  return name.empty() ? std::string("store") : name.native();
}

// The record of the set-asides of `file`: hidden, so that clearing the
// copies away by hand (rm index.json.*) leaves it.
fs::path record_path(const fs::path& file) {
  return file.parent_path() / ("." + base_name(file) + kRecordSuffix);
}

// Opens the record, never through a link and never waiting on a pipe; it
// must be a plain file.
Result<UniqueFd> open_record(const fs::path& record, int flags) {
  UniqueFd fd(retry_on_eintr(
      [&] { return ::open(record.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600); }));
  if (!fd.valid()) return os_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (!S_ISREG(st.st_mode)) return os_error(EINVAL);
  return fd;
}

// Adds one line to the record and flushes it, with the folder (a new record
// is an entry of its own there).
Status count_set_aside(const fs::path& file, const std::string& stamp) {
  const fs::path record = record_path(file);
  KAVRO_ASSIGN_OR_RETURN(UniqueFd fd, open_record(record, O_RDWR | O_APPEND | O_CREAT));
  std::string line = stamp + "\n";
  // A line a crash cut short is ended first, so that it still counts alone.
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return os_error(errno);
  if (st.st_size > 0) {
    char last = '\n';
    const ssize_t got = retry_on_eintr([&] { return ::pread(fd.get(), &last, 1, st.st_size - 1); });
    if (got < 0) return os_error(errno);
    if (got == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  KAVRO_RETURN_IF_ERROR(write_all(fd.get(), line));
  if (retry_on_eintr([&] { return ::fsync(fd.get()); }) != 0) return os_error(errno);
  KAVRO_RETURN_IF_ERROR(fd.close());
  sync_folder(record.parent_path());
  return Status::Ok();
}

bool all_digits(std::string_view text) {
  return !text.empty() &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Where a copy stands in time, from what follows ".corrupt-" in its name:
// the stamp, then the number within its second (the plain stamp is the
// first, "-2" the second, "-10" after "-9"). A name the program does not
// make comes before all that it makes.
struct CopyOrder {
  bool ours = false;
  std::string_view stamp;
  std::uint64_t number = 0;
  std::string_view tail;
  friend auto operator<=>(const CopyOrder&, const CopyOrder&) = default;
};

CopyOrder copy_order(std::string_view tail) {
  constexpr size_t kStampSize = 15;  // %Y%m%d-%H%M%S
  std::string_view stamp = tail.substr(0, std::min(tail.size(), kStampSize));
  const bool stamped = stamp.size() == kStampSize && stamp[8] == '-' &&
                       all_digits(stamp.substr(0, 8)) && all_digits(stamp.substr(9));
  std::string_view number = tail.substr(stamp.size());
  if (!stamped) return {false, {}, 0, tail};
  if (number.empty()) return {true, stamp, 1, tail};
  if (number[0] != '-' || !all_digits(number.substr(1)) || number.size() > 10) {
    return {false, {}, 0, tail};
  }
  return {true, stamp, std::stoull(std::string(number.substr(1))), tail};
}

}  // namespace

Result<fs::path> set_aside(const fs::path& file, const Clock& clock) {
  const std::string stamp = format_local(clock.wall_now(), "%Y%m%d-%H%M%S");
  const std::string stem = base_name(file) + kSetAsideMark + stamp;
  // Differs from a rename alone: the copy is the only sign that a store was
  // set aside, and a user may remove it (after the page named it, say). An
  // earlier version of this program, run on this data folder again, then
  // takes the store, empty since, for one whose every to-do was deleted here
  // and deletes them all on the server, and its note sync no longer brings
  // the notes back: it tells a set-aside by this count. So each set-aside is
  // counted in the record first, and a set-aside that cannot be counted is
  // not made: the file stays in place, as in a folder where no copy can be
  // made, rather than become a loss such a version cannot tell from a
  // deletion.
  if (!entry_exists(file)) return os_error(ENOENT);  // another reader's move
  KAVRO_RETURN_IF_ERROR(count_set_aside(file, stamp));
  // A further copy within the same second takes a number after every copy
  // of that second ("-2", "-3", ...), so the newest is the greatest, and no
  // rename ever replaces what is there. Replacing an earlier copy, as a plain
  // rename to the stamp alone would, loses the damaged data that copy exists
  // to keep.
  std::uint64_t n = 1;
  const size_t skip = base_name(file).size() + std::char_traits<char>::length(kSetAsideMark);
  for (const std::string& name : set_aside_copies(file)) {
    const CopyOrder order = copy_order(std::string_view(name).substr(skip));
    if (order.ours && order.stamp == stamp) n = std::max(n, order.number + 1);
  }
  for (const std::uint64_t last = n + kMaxTries; n < last; ++n) {
    const fs::path copy = file.parent_path() / (n == 1 ? stem : stem + "-" + std::to_string(n));
    KAVRO_ASSIGN_OR_RETURN(bool moved, rename_if_free(file, copy));
    if (moved) return copy;
  }
  return os_error(EEXIST);
}

Result<std::uint64_t> set_aside_count(const fs::path& file) {
  Result<UniqueFd> fd = open_record(record_path(file), O_RDONLY);
  if (!fd.ok() && !entry_exists(record_path(file))) return std::uint64_t{0};
  KAVRO_RETURN_IF_ERROR(fd.status());
  std::string text;
  KAVRO_RETURN_IF_ERROR(read_all(fd->get(), text));
  std::uint64_t lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++lines;
  return lines;
}

std::set<std::string> set_aside_copies(const fs::path& file) {
  std::set<std::string> names;
  const std::string prefix = base_name(file) + kSetAsideMark;
  std::error_code ec;
  for (fs::directory_iterator it(file.parent_path(), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().native();
    if (name.size() > prefix.size() && name.starts_with(prefix)) names.insert(name);
  }
  return names;
}

std::optional<fs::path> defaults_since_set_aside(const fs::path& file) {
  std::error_code ec;
  if (fs::exists(fs::symlink_status(file, ec))) return std::nullopt;
  const std::set<std::string> copies = set_aside_copies(file);
  if (copies.empty()) return std::nullopt;
  const size_t skip = base_name(file).size() + std::char_traits<char>::length(kSetAsideMark);
  auto newer = [skip](const std::string& a, const std::string& b) {
    return copy_order(std::string_view(a).substr(skip)) <
           copy_order(std::string_view(b).substr(skip));
  };
  return file.parent_path() / *std::max_element(copies.begin(), copies.end(), newer);
}

Json to_json(const UnreadableSettings& unreadable) {
  return Json{{"copyError", unreadable.copy_error},
              {"path", path_to_text(unreadable.file)},
              {"reason", unreadable.reason}};
}

std::optional<UnreadableSettings> set_aside_settings(const fs::path& file, const std::string& what,
                                                     const std::string& reason,
                                                     const Clock& clock) {
  const std::string head = what + " " + path_to_text(file) + " are unreadable (" + reason + ")";
  Result<fs::path> copy = set_aside(file, clock);
  std::error_code ec;
  if (!copy.ok() && !fs::exists(fs::symlink_status(file, ec))) {
    return std::nullopt;  // another reader's move
  }
  if (!copy.ok()) {
    logging::log_warn(kSetAsideLogTarget, head + "; could not set them aside (" + copy.error() +
                                              "); the defaults are in force");
    return UnreadableSettings{file, reason, copy.error()};
  }
  logging::log_warn(kSetAsideLogTarget, head + "; set aside as " + path_to_text(*copy) +
                                            "; the defaults are in force until they are saved");
  return std::nullopt;
}

}  // namespace kavro::store
