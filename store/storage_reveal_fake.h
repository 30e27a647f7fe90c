// store/storage_reveal_fake.h
// A FolderRevealer for tests: records every folder it is asked to show and
// answers a chosen failure. Thread-safe; header-only.
#pragma once

#include <mutex>
#include <vector>

#include "store/storage_reveal.h"

namespace kavro::storage {

class RecordingFolderRevealer final : public FolderRevealer {
 public:
  Status reveal(const std::filesystem::path& folder) override {
    std::lock_guard lock(mu_);
    if (!fail_.ok()) return fail_;
    revealed_.push_back(folder);
    return Status::Ok();
  }
  std::vector<std::filesystem::path> revealed() const {
    std::lock_guard lock(mu_);
    return revealed_;
  }
  void fail_with(Status status) {
    std::lock_guard lock(mu_);
    fail_ = std::move(status);
  }

 private:
  mutable std::mutex mu_;  // guards revealed_, fail_
  std::vector<std::filesystem::path> revealed_;
  Status fail_;
};

}  // namespace kavro::storage
