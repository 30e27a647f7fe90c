// sonotap/sleep_prevention.cpp
#include "sonotap/sleep_prevention.h"

#include <utility>

namespace kavro::sonotap {

struct SleepPrevention::Round {
  explicit Round(size_t count, std::stop_token stop)
      : stop(std::move(stop)), failures(count), held(count, false), left(count) {}
  const std::stop_token stop;
  std::mutex mu;                      // guards the three below
  std::vector<std::string> failures;  // by inhibitor; empty where taken
  std::vector<bool> held;
  size_t left;
};

SleepPrevention::SleepPrevention(std::vector<std::unique_ptr<SleepInhibitor>> inhibitors,
                                 std::function<void(const std::string&)> report)
    : inhibitors_(std::move(inhibitors)), report_(std::move(report)) {
  for (auto& inhibitor : inhibitors_) {
    workers_.push_back(
        std::make_unique<SerialQueue>(std::string("app.kavro.capture.awake.") + inhibitor->name()));
    // A lock's news after its take, as a lock granted late: said as it comes.
    inhibitor->report_later_to([this](const std::string& line) {
      std::lock_guard lock(report_mu_);
      report_(line);
    });
  }
}

SleepPrevention::~SleepPrevention() {
  end();
  // Each inhibitor gives back what answers still due grant before its
  // connection goes; they wait side by side.
  for (size_t i = 0; i < inhibitors_.size(); ++i) {
    workers_[i]->post([this, i] { inhibitors_[i]->close(); });
  }
  settle();
}

void SleepPrevention::begin() {
  std::stop_token stop;
  {
    std::lock_guard lock(mu_);
    if (begun_) return;
    begun_ = true;
    stop_ = std::stop_source();
    stop = stop_.get_token();
  }
  auto round = std::make_shared<Round>(inhibitors_.size(), stop);
  for (size_t i = 0; i < inhibitors_.size(); ++i) {
    workers_[i]->post([this, i, round] { take_one(i, round); });
  }
}

void SleepPrevention::end() {
  {
    std::lock_guard lock(mu_);
    if (!begun_) return;
    begun_ = false;
    stop_.request_stop();
  }
  for (size_t i = 0; i < inhibitors_.size(); ++i) {
    workers_[i]->post([this, i] { inhibitors_[i]->release(); });
  }
}

void SleepPrevention::settle() {
  for (auto& worker : workers_) worker->sync([] {});
}

void SleepPrevention::take_one(size_t index, const std::shared_ptr<Round>& round) {
  Status taken = inhibitors_[index]->take(round->stop);
  std::vector<std::string> failures;
  std::vector<const char*> held;
  {
    std::lock_guard lock(round->mu);
    round->held[index] = taken.ok();
    if (!taken.ok()) round->failures[index] = taken.message();
    if (--round->left > 0) return;
    for (size_t i = 0; i < inhibitors_.size(); ++i) {
      if (round->held[i]) {
        held.push_back(inhibitors_[i]->name());
      } else {
        failures.push_back(round->failures[i]);
      }
    }
  }
  // Ended meanwhile: whatever failed was given up, not refused.
  if (round->stop.stop_requested()) return;
  report(failures, held);
}

void SleepPrevention::report(const std::vector<std::string>& failures,
                             const std::vector<const char*>& held) {
  if (failures.empty()) return;
  auto join = [](const auto& items, const char* separator) {
    std::string text;
    for (const auto& item : items) text += (text.empty() ? "" : separator) + std::string(item);
    return text;
  };
  std::lock_guard lock(report_mu_);
  if (!held.empty()) {
    // The machine is kept awake: the line must not say it may sleep.
    if (said_some_missing_ || said_may_sleep_) return;
    said_some_missing_ = true;
    report_("keeping the machine awake with the lock of " + join(held, " and ") +
            "; not taken: " + join(failures, "; "));
    return;
  }
  if (said_may_sleep_) return;
  said_may_sleep_ = true;
  report_("cannot keep the machine awake during the capture (" + join(failures, "; ") +
          "); it may sleep; recording anyway");
}

}  // namespace kavro::sonotap
