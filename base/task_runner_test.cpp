// base/task_runner_test.cpp
// Delayed tasks on fake time: a watchdog re-arms itself and fires only when
// the fake clock passes its deadline, without any sleeping.
#include "base/task_runner.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "testing/fake_task_runner.h"

namespace kavro {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

// Fires `on_timeout` when no feed() came for `timeout`; checks every second.
class Watchdog : public std::enable_shared_from_this<Watchdog> {
 public:
  Watchdog(TaskRunner& runner, const Clock& clock, milliseconds timeout, std::function<void()> fire)
      : runner_(runner), clock_(clock), timeout_(timeout), fire_(std::move(fire)) {}
  void start() {
    last_ = clock_.steady_now();
    arm();
  }
  void feed() { last_ = clock_.steady_now(); }

 private:
  void arm() {
    runner_.post_after(seconds(1), [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self) return;
      if (self->clock_.steady_now() - self->last_ >= self->timeout_) return self->fire_();
      self->arm();
    });
  }
  TaskRunner& runner_;
  const Clock& clock_;
  milliseconds timeout_;
  std::function<void()> fire_;
  std::chrono::steady_clock::time_point last_;
};

TEST(FakeTaskRunner, WatchdogFiresOnlyAfterItsDeadlineOnFakeTime) {
  testing::FakeClock clock;
  testing::FakeTaskRunner runner(clock);
  int fired = 0;
  auto dog = std::make_shared<Watchdog>(runner, clock, seconds(5), [&] { ++fired; });
  dog->start();

  runner.advance(seconds(3));
  dog->feed();  // fed at 3 s: the deadline moves to 8 s
  runner.advance(seconds(4));
  EXPECT_EQ(fired, 0);
  runner.advance(seconds(1));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(runner.delayed(), 0u);  // a fired watchdog does not re-arm
  runner.advance(seconds(60));
  EXPECT_EQ(fired, 1);
}

TEST(FakeTaskRunner, DelayedTasksRunInDueOrderWithTheClockAtTheirDueTime) {
  testing::FakeClock clock;
  testing::FakeTaskRunner runner(clock);
  const auto start = clock.steady_now();
  std::vector<std::string> ran;
  auto at = [&](const char* name) {
    return [&, name] {
      ran.push_back(
          std::string(name) + "@" +
          std::to_string(
              std::chrono::duration_cast<milliseconds>(clock.steady_now() - start).count()));
    };
  };
  runner.post_after(milliseconds(300), at("c"));
  runner.post_after(milliseconds(100), at("a"));
  runner.post_after(milliseconds(100), at("b"));  // same due time: posting order
  runner.post(at("now"));
  runner.post_after(milliseconds(0), at("zero"));  // no delay: as post()

  EXPECT_EQ(runner.pending(), 2u);
  EXPECT_EQ(runner.delayed(), 3u);
  EXPECT_EQ(runner.advance(milliseconds(250)), 4u);
  EXPECT_EQ(ran, (std::vector<std::string>{"now@0", "zero@0", "a@100", "b@100"}));
  EXPECT_EQ(clock.steady_now() - start, milliseconds(250));
  runner.advance(milliseconds(50));
  EXPECT_EQ(ran.back(), "c@300");
}

TEST(FakeTaskRunner, ATaskPostedByADelayedTaskRunsInTheSameAdvance) {
  testing::FakeTaskRunner runner;
  int steps = 0;
  runner.post_after(seconds(1), [&] {
    ++steps;
    runner.post([&] { ++steps; });
    runner.post_after(seconds(1), [&] { ++steps; });
  });
  EXPECT_EQ(runner.advance(seconds(2)), 3u);
  EXPECT_EQ(steps, 3);
}

}  // namespace
}  // namespace kavro
