// testing/log_capture.h
// Captures what the code under test logs, in memory. The first LogCapture of
// a test program installs the process logger (level info) with one output that
// keeps every line; each LogCapture answers the lines logged while it exists,
// without their date and time ("[WARN][kavro_desk::secrets] ..."). A program
// that installs a logger of its own cannot use it. Any thread may log; lines()
// may be called from any thread. Test code only.
//
//   testing::LogCapture log;
//   run_the_code();
//   EXPECT_THAT(log.lines(), ElementsAre("[WARN][kavro_desk::x] it failed"));
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace kavro::testing {

class LogCapture {
 public:
  LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::vector<std::string> lines() const;

 private:
  std::size_t first_;  // index of the first line logged after construction
};

}  // namespace kavro::testing
