// base/stale_temporaries.cpp
#include "base/stale_temporaries.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

#include "base/os_error.h"
#include "base/unique_fd.h"

namespace kavro {
namespace {

bool all_digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<std::string> read_small_file(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The boot time in seconds since the epoch ("btime" of /proc/stat).
std::optional<std::int64_t> boot_time() {
  std::optional<std::string> stat = read_small_file("/proc/stat");
  if (!stat) return std::nullopt;
  const size_t at = stat->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  std::int64_t value = 0;
  const char* begin = stat->data() + at + 7;
  if (std::from_chars(begin, stat->data() + stat->size(), value).ec != std::errc()) {
    return std::nullopt;
  }
  return value;
}

// True while `pid` may still be writing a temporary last changed at
// `written` (seconds since the epoch): it runs (not a zombie) under this
// user and started no later than that.
bool may_own(pid_t pid, std::int64_t written) {
  if (pid == ::getpid()) return true;
  const std::string dir = "/proc/" + std::to_string(pid);
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  std::optional<std::string> stat = read_small_file(dir + "/stat");
  if (!stat) return false;
  // "pid (comm) state ppid ..." where comm may hold anything: fields count
  // from the last ')'. State is field 3, the start time (clock ticks after
  // boot) field 22.
  const size_t close = stat->rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(stat->substr(close + 1));
  std::string field;
  std::string state;
  std::uint64_t start_ticks = 0;
  for (int n = 3; n <= 22 && (fields >> field); ++n) {
    if (n == 3) state = field;
    if (n == 22 &&
        std::from_chars(field.data(), field.data() + field.size(), start_ticks).ec != std::errc()) {
      return true;  // unreadable: keep, to be safe
    }
  }
  if (state == "Z" || state == "X") return false;
  std::optional<std::int64_t> boot = boot_time();
  const long ticks = ::sysconf(_SC_CLK_TCK);
  if (!boot || ticks <= 0) return true;
  const std::int64_t started = *boot + static_cast<std::int64_t>(start_ticks / ticks);
  // Both clocks count whole seconds here; a second of slack for rounding.
  return started <= written + 1;
}

}  // namespace

std::optional<pid_t> temporary_writer_pid(std::string_view name) {
  constexpr std::string_view kSuffix = ".tmp";
  if (name.size() <= kSuffix.size() || !name.ends_with(kSuffix)) return std::nullopt;
  name.remove_suffix(kSuffix.size());
  const size_t dash = name.rfind('-');
  if (dash == std::string_view::npos || !all_digits(name.substr(dash + 1))) return std::nullopt;
  name = name.substr(0, dash);
  const size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view pid_text = name.substr(dot + 1);
  if (!all_digits(pid_text) || pid_text.size() > 9) return std::nullopt;
  pid_t pid = 0;
  std::from_chars(pid_text.data(), pid_text.data() + pid_text.size(), pid);
  if (pid <= 0) return std::nullopt;
  return pid;
}

std::size_t remove_stale_temporaries(const std::filesystem::path& folder) {
  const std::string path = folder.empty() ? std::string(".") : folder.string();
  UniqueFd dir_fd(
      retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir_fd.valid()) return 0;
  // fdopendir takes the descriptor over; keep ours for the *at calls.
  DIR* dir = ::fdopendir(::fcntl(dir_fd.get(), F_DUPFD_CLOEXEC, 0));
  if (dir == nullptr) return 0;
  std::size_t removed = 0;
  while (dirent* entry = ::readdir(dir)) {
    std::optional<pid_t> pid = temporary_writer_pid(entry->d_name);
    if (!pid) continue;
    struct stat st {};
    if (::fstatat(dir_fd.get(), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    if (may_own(*pid, static_cast<std::int64_t>(st.st_mtim.tv_sec))) continue;
    if (::unlinkat(dir_fd.get(), entry->d_name, 0) == 0) ++removed;
  }
  ::closedir(dir);
  return removed;
}

}  // namespace kavro
