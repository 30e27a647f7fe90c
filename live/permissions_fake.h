// live/permissions_fake.h
// A PermissionService for tests: answers what the test set, counts the
// calls. Thread-safe.
#pragma once

#include <mutex>

#include "live/permissions.h"

namespace kavro::live {

class FakePermissionService final : public PermissionService {
 public:
  void set(Result<PermissionStatus> status) {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
  }
  // What a system-audio request turns the status into (default: unchanged).
  void set_after_request(std::optional<PermissionStatus> status) {
    std::lock_guard lock(mu_);
    after_request_ = std::move(status);
  }
  Result<PermissionStatus> permission_status() override {
    std::lock_guard lock(mu_);
    ++status_calls_;
    return status_;
  }
  Result<PermissionStatus> request_system_audio() override {
    std::lock_guard lock(mu_);
    ++request_calls_;
    // Once after_request_ is set, it replaces status_ on each request. Later permission_status
    // calls therefore also see the post-request status, not only this return value.
    if (after_request_) status_ = *after_request_;
    return status_;
  }
  void request_calendar_permission() override {
    std::lock_guard lock(mu_);
    ++calendar_requests_;
  }
  int calendar_requests() const {
    std::lock_guard lock(mu_);
    return calendar_requests_;
  }
  int status_calls() const {
    std::lock_guard lock(mu_);
    return status_calls_;
  }
  int request_calls() const {
    std::lock_guard lock(mu_);
    return request_calls_;
  }

 private:
  mutable std::mutex mu_;  // guards every field
  // Starts out fully granted, with system audio required and no restart. The third field is the
  // calendar, as the asked-status test's JSON shows.
  Result<PermissionStatus> status_ = PermissionStatus{"granted", "granted", "granted", true, false};
  std::optional<PermissionStatus> after_request_;
  int status_calls_ = 0;
  int request_calls_ = 0;
  int calendar_requests_ = 0;
};

}  // namespace kavro::live
