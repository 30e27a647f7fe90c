// sonotap/fake_sleep_inhibitor.h
// A sleep inhibitor for tests: take() answers what the test set with
// answer() (Ok by default) and counts the calls; held() says whether a lock
// is held now. hang() makes the next take()s wait until they are abandoned,
// as on a bus that never answers. Test code only.
// Threading: any thread; take() runs on SleepPrevention's worker.
//
//   FakeSleepInhibitor logind("logind");
//   logind.answer(Unavailable("logind: no system bus"));
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

#include "sonotap/sleep_inhibitor.h"

namespace kavro::sonotap {

class FakeSleepInhibitor final : public SleepInhibitor {
 public:
  explicit FakeSleepInhibitor(std::string name = "fake") : name_(std::move(name)) {}

  // What the next take()s answer while no lock is held.
  void answer(Status status);
  // The next take()s wait until their stop is requested (then they fail).
  void hang();

  const char* name() const override { return name_.c_str(); }
  Status take(std::stop_token stop) override;
  void release() override;

  bool held() const;
  int takes() const;     // the take()s that asked (none while held)
  bool waiting() const;  // a take() waits now

 private:
  const std::string name_;
  mutable std::mutex mu_;  // guards the members below
  std::condition_variable_any stop_wait_;
  Status answer_;
  bool hang_ = false;
  bool held_ = false;
  bool waiting_ = false;
  int takes_ = 0;
};

}  // namespace kavro::sonotap
