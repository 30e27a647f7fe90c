// live/microphone_permission_fake.h
// An AudioServerProbe for tests that answers what it is told and counts the
// questions. Thread-safe.
#pragma once

#include <atomic>

#include "live/microphone_permission.h"

namespace kavro::live::mic_permission {

class FakeAudioServerProbe final : public AudioServerProbe {
 public:
  explicit FakeAudioServerProbe(bool reachable) : reachable_(reachable) {}
  bool reachable() override {
    ++asked_;
    return reachable_.load();
  }
  void set_reachable(bool reachable) { reachable_ = reachable; }
  int asked() const { return asked_.load(); }

 private:
  std::atomic<bool> reachable_;
  std::atomic<int> asked_{0};
};

}  // namespace kavro::live::mic_permission
