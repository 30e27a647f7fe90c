// base/rfc3339.h
// Reads RFC 3339 date-times with an offset ("2025-03-07T10:00:00+08:00",
// "2025-03-07T02:00:00.250Z"): the instant they name and the offset they were
// written with. A date or time alone, a missing offset, an out-of-range field
// (month 13, February 30, hour 24, offset +24:00) are refused. Lowercase "t"
// and "z" and a blank between date and time are accepted; fraction digits
// beyond nanoseconds are dropped. Pure functions; safe from any thread.
//
//   Result<Rfc3339Time> t = parse_rfc3339("2025-03-07T10:00:00+08:00");
//   // t->instant is 2025-03-07T02:00:00Z, t->offset_minutes is 480
#pragma once

#include <chrono>
#include <string_view>

#include "base/status.h"

namespace kavro {

struct Rfc3339Time {
  std::chrono::sys_time<std::chrono::nanoseconds> instant;
  int offset_minutes = 0;  // east of UTC
};

// Fails with InvalidArgument "invalid RFC 3339 date-time: <what>".
Result<Rfc3339Time> parse_rfc3339(std::string_view text);

}  // namespace kavro
