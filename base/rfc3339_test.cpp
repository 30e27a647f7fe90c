// base/rfc3339_test.cpp
#include "base/rfc3339.h"

#include <gtest/gtest.h>

#include <chrono>

namespace kavro {
namespace {

using namespace std::chrono;

sys_time<nanoseconds> utc(int y, unsigned mo, unsigned d, int h, int mi, int s, long long ns = 0) {
  return sys_days(year_month_day{year(y), month(mo), day(d)}) + hours(h) + minutes(mi) +
         seconds(s) + nanoseconds(ns);
}

TEST(Rfc3339Test, ReadsInstantAndOffset) {
  struct Case {
    const char* text;
    sys_time<nanoseconds> instant;
    int offset;
  } cases[] = {
      {"2025-03-07T10:00:00+08:00", utc(2025, 3, 7, 2, 0, 0), 480},
      {"2025-03-07T02:00:00Z", utc(2025, 3, 7, 2, 0, 0), 0},
      {"2025-03-07t02:00:00z", utc(2025, 3, 7, 2, 0, 0), 0},
      {"2025-03-07 02:00:00-00:30", utc(2025, 3, 7, 2, 30, 0), -30},
      {"2024-02-29T23:59:59.123456789123-01:00", utc(2024, 3, 1, 0, 59, 59, 123456789), -60},
      {"2025-01-01T00:00:00.5+00:00", utc(2025, 1, 1, 0, 0, 0, 500000000), 0},
      {"2016-12-31T23:59:60Z", utc(2017, 1, 1, 0, 0, 0), 0},
  };
  for (const Case& c : cases) {
    Result<Rfc3339Time> t = parse_rfc3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text << ": " << t.error();
    EXPECT_EQ(t->instant, c.instant) << c.text;
    EXPECT_EQ(t->offset_minutes, c.offset) << c.text;
  }
}

TEST(Rfc3339Test, RefusesIncompleteOrImpossibleTexts) {
  for (const char* text :
       {"", "2025-03-07", "2025-03-07T10:00:00", "2025-03-07T10:00Z", "2025-02-29T10:00:00Z",
        "2025-13-01T10:00:00Z", "2025-03-07T24:00:00Z", "2025-03-07T10:00:00+24:00",
        "2025-03-07T10:00:00+0800", "2025-03-07T10:00:00.Z", "2025-03-07T10:00:00Z ",
        " 2025-03-07T10:00:00Z", "25-03-07T10:00:00Z", "2025-03-07X10:00:00Z"}) {
    Result<Rfc3339Time> t = parse_rfc3339(text);
    EXPECT_FALSE(t.ok()) << text;
    if (!t.ok()) {
      EXPECT_EQ(t.error().rfind("invalid RFC 3339 date-time: ", 0), 0u) << t.error();
    }
  }
}

}  // namespace
}  // namespace kavro
