// testing/fake_task_runner.h
// A TaskRunner on fake time: posted tasks wait until the test runs them, and
// delayed tasks fall due only when the test moves the FakeClock through
// advance(). Nothing sleeps. Thread-safe; tasks run on the calling thread.
//
//   FakeClock clock;
//   FakeTaskRunner runner(clock);
//   watchdog.arm();                      // post_after(5 s, ...)
//   runner.advance(std::chrono::seconds(5));  // the check runs here
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "base/task_runner.h"
#include "testing/fake_clock.h"

namespace kavro::testing {

class FakeTaskRunner final : public TaskRunner {
 public:
  // Keeps a clock of its own.
  FakeTaskRunner();
  // Shares `clock` (which must outlive the runner) with the code under test.
  explicit FakeTaskRunner(FakeClock& clock);

  void post(std::function<void()> task) override;
  void post_after(std::chrono::milliseconds delay, std::function<void()> task) override;

  // Tasks ready to run now (delayed ones count once due).
  size_t pending() const;
  // Delayed tasks not yet due.
  size_t delayed() const;
  // Runs the ready task at `index` in posting order (0 = oldest); false when none.
  bool run_at(size_t index);
  bool run_next() { return run_at(0); }
  // Runs ready tasks (also those posted meanwhile) until none is left; the count.
  size_t run_all();
  // Moves the clock forward by `d`, stopping at each delayed task's due time to
  // run it and whatever is ready; returns how many tasks ran.
  size_t advance(std::chrono::milliseconds d);

  FakeClock& clock() { return *clock_; }

 private:
  using SteadyTime = std::chrono::steady_clock::time_point;
  void promote_due_locked();

  std::unique_ptr<FakeClock> own_clock_;
  FakeClock* clock_;
  mutable std::mutex mu_;  // guards tasks_, delayed_
  std::deque<std::function<void()>> tasks_;
  std::multimap<SteadyTime, std::function<void()>> delayed_;
};

}  // namespace kavro::testing
