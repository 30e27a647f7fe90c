// base/time_format.cpp
#include "base/time_format.h"

#include <ctime>

namespace kavro {
namespace {

std::string strftime_text(const std::tm& tm, const char* pattern) {
  char buf[256];
  size_t n = std::strftime(buf, sizeof buf, pattern, &tm);
  return std::string(buf, n);
}

// Whole seconds, rounded towards minus infinity so times before 1970 still
// split cleanly into seconds and milliseconds.
std::time_t floor_seconds(WallTime t) {
  return static_cast<std::time_t>(
      std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count());
}

}  // namespace

std::string rfc3339_utc_millis(WallTime t) {
  auto ms = std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
  std::time_t secs = floor_seconds(t);
  int millis = static_cast<int>(ms - static_cast<long long>(secs) * 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, millis);
  return buf;
}

std::string format_local(WallTime t, const char* pattern) {
  std::time_t secs = floor_seconds(t);
  std::tm tm{};
  if (localtime_r(&secs, &tm) == nullptr) gmtime_r(&secs, &tm);
  return strftime_text(tm, pattern);
}

std::string format_utc(WallTime t, const char* pattern) {
  std::time_t secs = floor_seconds(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return strftime_text(tm, pattern);
}

long long unix_millis(WallTime t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

}  // namespace kavro
