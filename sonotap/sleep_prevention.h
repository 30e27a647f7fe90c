// sonotap/sleep_prevention.h
// The activity that keeps the machine from idle sleep while a capture runs:
// begun at capture start-up and on resume, ended on pause and at shutdown.
// It holds every inhibitor it is given (logind's and the desktop's, see
// sleep_inhibitor.h). Keeping the machine awake is a courtesy, never a
// condition: the first begin() at which an inhibitor cannot be taken reports
// one line to `report`, naming each one that failed and why, and the capture
// goes on; later begin()s try again and say nothing.
//
//   SleepPrevention awake(std::move(inhibitors), write_line_to_stderr);
//   awake.begin();  ...  awake.end();
// Threading: one thread at a time (sonotap's main thread). Owns the
// inhibitors.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "sonotap/sleep_inhibitor.h"

namespace kavro::sonotap {

class SleepPrevention {
 public:
  SleepPrevention(std::vector<std::unique_ptr<SleepInhibitor>> inhibitors,
                  std::function<void(const std::string&)> report);
  ~SleepPrevention();
  SleepPrevention(const SleepPrevention&) = delete;
  SleepPrevention& operator=(const SleepPrevention&) = delete;

  // Takes every inhibitor not held; held ones stay as they are.
  void begin();
  // Releases every inhibitor.
  void end();

 private:
  std::vector<std::unique_ptr<SleepInhibitor>> inhibitors_;
  std::function<void(const std::string&)> report_;
  bool reported_ = false;
};

}  // namespace kavro::sonotap
