// sonotap/fake_sleep_inhibitor.cpp
#include "sonotap/fake_sleep_inhibitor.h"

namespace kavro::sonotap {

void FakeSleepInhibitor::answer(Status status) {
  std::lock_guard lock(mu_);
  answer_ = std::move(status);
  hang_ = false;
}

void FakeSleepInhibitor::hang() {
  std::lock_guard lock(mu_);
  hang_ = true;
}

Status FakeSleepInhibitor::take(std::stop_token stop) {
  std::unique_lock lock(mu_);
  if (held_) return Status::Ok();
  ++takes_;
  if (hang_) {
    waiting_ = true;
    // Woken by the stop request alone.
    stop_wait_.wait(lock, stop, [] { return false; });
    waiting_ = false;
    return Cancelled(name_ + ": abandoned");
  }
  held_ = answer_.ok();
  return answer_;
}

void FakeSleepInhibitor::release() {
  std::lock_guard lock(mu_);
  held_ = false;
}

bool FakeSleepInhibitor::held() const {
  std::lock_guard lock(mu_);
  return held_;
}

int FakeSleepInhibitor::takes() const {
  std::lock_guard lock(mu_);
  return takes_;
}

bool FakeSleepInhibitor::waiting() const {
  std::lock_guard lock(mu_);
  return waiting_;
}

}  // namespace kavro::sonotap
