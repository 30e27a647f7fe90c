// framework/settings_opener_fake.h
// A SettingsOpener for tests that records every kind it is asked for and
// answers a set status (success unless told otherwise). Thread-safe.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "framework/settings_opener.h"

namespace kavro::framework {

class RecordingSettingsOpener final : public SettingsOpener {
 public:
  Status open_settings(std::string_view kind) override {
    std::lock_guard lock(mu_);
    opened_.emplace_back(kind);
    return answer_;
  }
  std::vector<std::string> opened() const {
    std::lock_guard lock(mu_);
    return opened_;
  }
  void answer(Status status) {
    std::lock_guard lock(mu_);
    answer_ = std::move(status);
  }

 private:
  mutable std::mutex mu_;  // guards opened_ and answer_
  std::vector<std::string> opened_;
  Status answer_ = Status::Ok();
};

}  // namespace kavro::framework
