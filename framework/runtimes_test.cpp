// framework/runtimes_test.cpp
// The real runners' delayed tasks: each runs once, not before its delay, and a
// stopped runner drops what is still waiting. The blocking pool grows past
// blocked tasks and cancels its threads' waits when it stops.
#include "framework/runtimes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "base/thread_cancel.h"
#include "framework/main_queue.h"
#include "testing/eventually.h"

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

TEST(Runtimes, BlockedTasksNeverHoldUpAShortOne) {
  BlockingPool pool(2);
  std::mutex mu;
  std::condition_variable released;
  bool release = false;
  std::atomic<int> blocked{0};
  for (int i = 0; i < 12; ++i) {
    pool.post([&] {
      ++blocked;
      std::unique_lock lock(mu);
      released.wait(lock, [&] { return release; });
    });
  }
  std::promise<void> short_call;
  pool.post([&] { short_call.set_value(); });
  EXPECT_EQ(short_call.get_future().wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(testing::eventually([&] { return blocked.load() == 12; }));
  EXPECT_GE(pool.thread_count(), 13);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  released.notify_all();
}

TEST(Runtimes, StoppingThePoolCancelsTheWaitsOfItsThreadsAndJoinsThem) {
  BlockingPool pool(1);
  std::atomic<int> cancelled{0};
  std::atomic<int> started{0};
  for (int i = 0; i < 5; ++i) {
    pool.post([&] {
      ++started;
      // A call that waits on a silent peer in short steps.
      while (!thread_cancel_requested()) std::this_thread::sleep_for(5ms);
      ++cancelled;
    });
  }
  ASSERT_TRUE(testing::eventually([&] { return started.load() == 5; }));
  pool.stop();
  EXPECT_EQ(cancelled.load(), 5);
  EXPECT_EQ(pool.thread_count(), 0);
  std::atomic<bool> ran{false};
  pool.post([&] { ran = true; });  // dropped: the pool has stopped
  EXPECT_FALSE(ran.load());
}

TEST(MainQueue, WaitReturnsWhenADelayedTaskFallsDueAndDrainRunsIt) {
  MainQueue queue(nullptr, nullptr);
  int ran = 0;
  queue.post_after(30ms, [&] { ++ran; });
  EXPECT_EQ(queue.drain(), 0u);  // not due yet
  // A wait that sleeps out its whole limit instead runs into the test's own
  // time limit; one that returns early leaves the task undue.
  queue.wait(std::chrono::hours(1));
  EXPECT_EQ(queue.drain(), 1u);
  EXPECT_EQ(ran, 1);
}

}  // namespace
}  // namespace kavro::framework
