// shell/command_permissions_fake.h
// A PermissionService for tests: answers a set status or failure, counts the
// queries, and can hold every query until release() (to stand for a capture
// program that does not answer). Thread-safe.
#pragma once

#include <condition_variable>
#include <mutex>

#include "shell/command_permissions.h"

namespace kavro::shell {

class FakePermissionService final : public PermissionService {
 public:
  void set_answer(Result<PermissionStatus> answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }
  // Queries wait until release().
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  int queries() const {
    std::lock_guard lock(mu_);
    return queries_;
  }

  Result<PermissionStatus> permission_status() override {
    std::unique_lock lock(mu_);
    ++queries_;
    cv_.wait(lock, [this] { return !held_; });
    return answer_;
  }
  Result<PermissionStatus> request_system_audio() override { return permission_status(); }

 private:
  mutable std::mutex mu_;  // guards answer_, held_, queries_
  std::condition_variable cv_;
  Result<PermissionStatus> answer_ = PermissionStatus{};
  bool held_ = false;
  int queries_ = 0;
};

}  // namespace kavro::shell
