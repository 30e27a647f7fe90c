// shell/log_cleanup.cpp
#include "shell/log_cleanup.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <string_view>

namespace kavro::logging {
namespace {

// Lower-cases a file name for matching. Only the ASCII prefix "kavro" and
// suffix ".log" are compared, so ASCII folding is enough, with one exception:
// the Kelvin sign U+212A lower-cases to an ASCII "k" and so can begin a match.
// Invalid UTF-8 bytes never turn into ASCII and need no replacement here.
std::string lowercase_for_match(std::string_view name) {
  std::string out;
  static constexpr std::string_view kKelvinSign = "\xE2\x84\xAA";
  while (!name.empty()) {
    if (name.substr(0, kKelvinSign.size()) == kKelvinSign) {
      out += 'k';
      name.remove_prefix(kKelvinSign.size());
      continue;
    }
    char c = name.front();
    out += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    name.remove_prefix(1);
  }
  return out;
}

bool is_product_log_name(std::string_view file_name) {
  const std::string lower = lowercase_for_match(file_name);
  return lower.size() >= 5 && lower.starts_with("kavro") && lower.ends_with(".log");
}

// Nanoseconds since the Unix epoch; exact for the time stamps compared here.
long long epoch_nanos(const struct timespec& ts) {
  return static_cast<long long>(ts.tv_sec) * 1'000'000'000LL + ts.tv_nsec;
}

}  // namespace

void delete_old_logs(const std::filesystem::path& dir, const Clock& clock) {
  const long long cutoff = std::chrono::duration_cast<std::chrono::nanoseconds>(
                               (clock.wall_now() - kLogRetention).time_since_epoch())
                               .count();
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return;
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    const std::filesystem::path& path = it->path();
    if (!is_product_log_name(path.filename().string())) continue;
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;  // follows links
    if (epoch_nanos(st.st_mtim) < cutoff) ::unlink(path.c_str());          // the entry itself
  }
}

}  // namespace kavro::logging
