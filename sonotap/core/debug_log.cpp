// sonotap/core/debug_log.cpp
#include "sonotap/core/debug_log.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>

namespace kavro::sonotap {

bool debug_enabled() { return std::getenv("KAVRO_DBG") != nullptr; }

void debug_line(const std::string& text) {
  std::string line = "dbg: " + text + "\n";
  const char* p = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = ::write(STDERR_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // diagnostics never fail the caller
    p += n;
    left -= static_cast<size_t>(n);
  }
}

std::string debug_number(double value) {
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, value);
  if (ec != std::errc()) return "nan";
  return std::string(buf, end);
}

}  // namespace kavro::sonotap
