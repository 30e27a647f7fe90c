// shell/log_reading_revealer_fake.h
// A FolderRevealer for tests: records each folder and answers a set status.
// Thread-safe.
#pragma once

#include <mutex>
#include <vector>

#include "shell/log_reading_revealer.h"

namespace kavro::shell {

class RecordingFolderRevealer final : public FolderRevealer {
 public:
  Status reveal(const std::filesystem::path& folder) override {
    std::lock_guard lock(mu_);
    revealed_.push_back(folder);
    return answer_;
  }
  void set_answer(Status answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  std::vector<std::filesystem::path> revealed() const {
    std::lock_guard lock(mu_);
    return revealed_;
  }

 private:
  mutable std::mutex mu_;  // guards revealed_, answer_
  std::vector<std::filesystem::path> revealed_;
  Status answer_;
};

}  // namespace kavro::shell
