// testing/log_capture.cpp
#include "testing/log_capture.h"

#include <cstdlib>
#include <memory>
#include <mutex>
#include <regex>
#include <utility>

#include "base/clock.h"
#include "base/log.h"

namespace kavro::testing {
namespace {

// The lines every capture reads; shared by the one installed output.
struct Lines {
  std::mutex mu;  // guards all
  std::vector<std::string> all;
};

Lines& captured() {
  static Lines* lines = new Lines;  // lives as long as the installed logger
  return *lines;
}

class MemoryWriter final : public logging::LogWriter {
 public:
  std::size_t write(std::string_view bytes) override {
    static const std::regex kStamp(R"(^\[[-0-9]{10}\]\[[:0-9]{8}\])");
    std::string line(bytes);
    if (!line.empty() && line.back() == '\n') line.pop_back();
    line = std::regex_replace(line, kStamp, "");
    std::lock_guard lock(captured().mu);
    captured().all.push_back(std::move(line));
    return bytes.size();
  }
  void flush() override {}
};

void install_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    static const SystemClock clock;
    std::vector<std::unique_ptr<logging::LogWriter>> outputs;
    outputs.push_back(std::make_unique<MemoryWriter>());
    if (!logging::install_logger(std::make_unique<logging::Logger>(std::move(outputs), clock))
             .ok()) {
      std::abort();  // the program installed a logger of its own
    }
  });
}

}  // namespace

LogCapture::LogCapture() {
  install_once();
  std::lock_guard lock(captured().mu);
  first_ = captured().all.size();
}

std::vector<std::string> LogCapture::lines() const {
  std::lock_guard lock(captured().mu);
  return std::vector<std::string>(captured().all.begin() + first_, captured().all.end());
}

}  // namespace kavro::testing
