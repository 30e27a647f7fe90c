// framework/runtimes_test.cpp
// The real runners' delayed tasks: each runs once, not before its delay, and a
// stopped runner drops what is still waiting.
#include "framework/runtimes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "framework/main_queue.h"

namespace kavro::framework {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

template <typename Runner>
void expect_runs_after_its_delay(Runner& runner) {
  std::promise<Steady::time_point> ran;
  const auto posted = Steady::now();
  runner.post_after(30ms, [&] { ran.set_value(Steady::now()); });
  auto done = ran.get_future();
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);
  EXPECT_GE(done.get() - posted, 30ms);
}

TEST(Runtimes, DelayedTasksRunAfterTheirDelay) {
  AsyncRuntime async(2);
  expect_runs_after_its_delay(async);
  BlockingPool blocking(2);
  expect_runs_after_its_delay(blocking);
}

TEST(Runtimes, AStoppedRuntimeDropsWaitingDelayedTasks) {
  std::atomic<int> ran{0};
  {
    AsyncRuntime async(1);
    async.post_after(1h, [&] { ++ran; });
    async.stop();
  }
  EXPECT_EQ(ran.load(), 0);
}

TEST(MainQueue, WaitReturnsWhenADelayedTaskFallsDueAndDrainRunsIt) {
  MainQueue queue(nullptr, nullptr);
  int ran = 0;
  queue.post_after(30ms, [&] { ++ran; });
  EXPECT_EQ(queue.drain(), 0u);  // not due yet
  const auto start = Steady::now();
  queue.wait(10s);
  EXPECT_LT(Steady::now() - start, 5s);
  EXPECT_EQ(queue.drain(), 1u);
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace kavro::framework
