// sonotap/fake_sleep_inhibitor.h
// A sleep inhibitor for tests: take() answers what the test set with
// answer() (Ok by default) and counts the calls; held() says whether a lock
// is held now. Threading: one thread at a time. Test code only.
//
//   FakeSleepInhibitor logind;
//   logind.answer(Unavailable("logind: no system bus"));
#pragma once

#include "sonotap/sleep_inhibitor.h"

namespace kavro::sonotap {

class FakeSleepInhibitor final : public SleepInhibitor {
 public:
  // What the next take()s answer while no lock is held.
  void answer(Status status) { answer_ = std::move(status); }

  Status take() override;
  void release() override { held_ = false; }

  bool held() const { return held_; }
  int takes() const { return takes_; }  // the take()s that asked (none while held)

 private:
  Status answer_;
  bool held_ = false;
  int takes_ = 0;
};

}  // namespace kavro::sonotap
