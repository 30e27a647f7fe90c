// agents/calendar/fake_eds_bus_probe.h
// The bus question for tests: every ask gets `answer`, counted; with `hold`
// set an ask waits until release() (or cancel()) before it answers, so a test
// can have a look under way while others come. Thread-safe. Test code only.
//
//   auto probe = std::make_unique<FakeEdsBusProbe>(EdsOnBus::kSilent);
//   FakeEdsBusProbe& bus = *probe;
//   EdsPresence presence(std::move(probe), clock);
//   presence.look(address);  // bus.asks() == 1
#pragma once

#include <condition_variable>
#include <mutex>

#include "agents/calendar/eds_bus_probe.h"

namespace kavro::agents::calendar {

class FakeEdsBusProbe final : public EdsBusProbe {
 public:
  explicit FakeEdsBusProbe(EdsOnBus answer, bool hold = false) : answer_(answer), hold_(hold) {}

  EdsOnBus ask(const std::string&) override {
    std::unique_lock lock(mu_);
    ++asks_;
    ++asking_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return !hold_ || cancelled_; });
    --asking_;
    return cancelled_ ? EdsOnBus::kCancelled : answer_;
  }
  void cancel() override {
    std::lock_guard lock(mu_);
    cancelled_ = true;
    changed_.notify_all();
  }
  std::chrono::milliseconds limit() const override { return std::chrono::seconds(5); }

  void set_answer(EdsOnBus answer) {
    std::lock_guard lock(mu_);
    answer_ = answer;
  }
  // Lets held asks answer, and every later one at once.
  void release() {
    std::lock_guard lock(mu_);
    hold_ = false;
    changed_.notify_all();
  }
  // Asks made so far.
  int asks() const {
    std::lock_guard lock(mu_);
    return asks_;
  }
  // Waits until `n` asks are under way; false when they were not within
  // `limit`.
  bool wait_asking(int n, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return asking_ >= n; });
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable changed_;
  EdsOnBus answer_;         // guarded by mu_
  bool hold_;               // guarded by mu_
  bool cancelled_ = false;  // guarded by mu_
  int asks_ = 0;            // guarded by mu_
  int asking_ = 0;          // guarded by mu_
};

}  // namespace kavro::agents::calendar
