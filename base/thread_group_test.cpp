// base/thread_group_test.cpp
#include "base/thread_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

#include "base/thread_cancel.h"
#include "testing/eventually.h"

namespace kavro {
namespace {

TEST(ThreadGroup, JoinAllWaitsForEveryThreadAndEndedOnesAreReaped) {
  ThreadGroup group;
  std::promise<void> go;
  std::shared_future<void> released = go.get_future().share();
  std::atomic<int> done{0};
  for (int i = 0; i < 4; ++i) {
    group.spawn("test-group", [released, &done] {
      released.wait();
      ++done;
    });
  }
  EXPECT_EQ(group.running(), 4u);
  go.set_value();
  group.join_all();
  EXPECT_EQ(done.load(), 4);
  EXPECT_EQ(group.running(), 0u);
  // A thread that ends on its own leaves the running count by itself.
  group.spawn("test-group", [&done] { ++done; });
  EXPECT_TRUE(testing::eventually([&] { return group.running() == 0; }));
  EXPECT_EQ(done.load(), 5);
}

TEST(ThreadCancel, TheBoundFlagIsSeenOnlyOnItsThread) {
  std::atomic<bool> flag{true};
  EXPECT_FALSE(thread_cancel_requested());
  {
    ThreadCancelScope scope(&flag);
    EXPECT_TRUE(thread_cancel_requested());
    std::async(std::launch::async, [] { EXPECT_FALSE(thread_cancel_requested()); }).get();
  }
  EXPECT_FALSE(thread_cancel_requested());
}

}  // namespace
}  // namespace kavro
