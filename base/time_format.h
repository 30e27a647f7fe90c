// base/time_format.h
// Date and time texts. Local time follows the process's time zone (TZ) and
// falls back to UTC where the local offset cannot be found. Pure functions.
#pragma once

#include <chrono>
#include <string>

namespace kavro {

using WallTime = std::chrono::system_clock::time_point;

// RFC 3339 in UTC with exactly three fraction digits and "Z":
// "2025-01-31T08:15:09.007Z" (always 24 characters for years 1000-9999).
std::string rfc3339_utc_millis(WallTime t);

// strftime-style pattern in local time, e.g. "%Y-%m-%d".
std::string format_local(WallTime t, const char* pattern);

// strftime-style pattern in UTC.
std::string format_utc(WallTime t, const char* pattern);

// Milliseconds since the Unix epoch.
long long unix_millis(WallTime t);

}  // namespace kavro
