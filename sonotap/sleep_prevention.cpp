// sonotap/sleep_prevention.cpp
#include "sonotap/sleep_prevention.h"

#include <utility>

namespace kavro::sonotap {

SleepPrevention::SleepPrevention(std::vector<std::unique_ptr<SleepInhibitor>> inhibitors,
                                 std::function<void(const std::string&)> report)
    : inhibitors_(std::move(inhibitors)), report_(std::move(report)) {}

SleepPrevention::~SleepPrevention() { end(); }

void SleepPrevention::begin() {
  std::string failures;
  for (auto& inhibitor : inhibitors_) {
    Status taken = inhibitor->take();
    if (taken.ok()) continue;
    failures += (failures.empty() ? "" : "; ") + taken.message();
  }
  if (failures.empty() || reported_) return;
  reported_ = true;
  report_("cannot keep the machine awake during the capture (" + failures +
          "); it may sleep; recording anyway");
}

void SleepPrevention::end() {
  for (auto& inhibitor : inhibitors_) inhibitor->release();
}

}  // namespace kavro::sonotap
