// shell/log_capture_test_support.h
// Runs a piece of test code in a forked child with the process logger
// installed on standard output, and answers the lines it logged without their
// date and time. The logger can be installed once per process only, hence the
// child. The body must not rely on threads of the parent. Test code only.
//
//   std::vector<std::string> lines = logged_lines([] { log_warn(kRootTarget, "x"); });
//   // {"[WARN][kavro_desk] x"}
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "base/log.h"
#include "shell/best_effort_writer.h"
#include "shell/logging_test_support.h"
#include "testing/temp_dir.h"

namespace kavro::shell::test {

inline std::vector<std::string> logged_lines(const std::function<void()>& body) {
  testing::TempDir dir;
  logging::test_support::ChildEnd end = logging::test_support::run_in_child(
      [&] {
        std::vector<std::unique_ptr<logging::LogWriter>> outputs;
        outputs.push_back(std::make_unique<logging::BestEffortWriter>());
        static const SystemClock clock;
        if (!logging::install_logger(std::make_unique<logging::Logger>(std::move(outputs), clock))
                 .ok()) {
          _exit(126);
        }
        body();
      },
      dir / "stdout", dir / "stderr");
  EXPECT_TRUE(end.exited && end.exit_code == 0)
      << "the child ended with " << end.exit_code << " / signal " << end.signal << ": "
      << testing::read_file(dir / "stderr");
  static const std::regex kStamp(R"(^\[[-0-9]{10}\]\[[:0-9]{8}\])");
  std::vector<std::string> lines;
  for (const std::string& line :
       logging::test_support::lines_of(testing::read_file(dir / "stdout"))) {
    lines.push_back(std::regex_replace(line, kStamp, ""));
  }
  return lines;
}

}  // namespace kavro::shell::test
