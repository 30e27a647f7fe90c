// sonotap/core/serial_queue_test.cpp
#include "sonotap/core/serial_queue.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace kavro::sonotap {
namespace {

TEST(SerialQueueTest, RunsTasksInPostOrderOnOneThread) {
  std::vector<int> order;
  std::vector<std::thread::id> threads;
  SerialQueue q("test.queue");
  for (int i = 0; i < 100; ++i) {
    q.post([&, i] {
      order.push_back(i);
      threads.push_back(std::this_thread::get_id());
    });
  }
  bool on_queue = false;
  q.sync([&] { on_queue = q.is_current(); });
  EXPECT_TRUE(on_queue);
  EXPECT_FALSE(q.is_current());
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  for (const auto& id : threads) EXPECT_EQ(id, threads.front());
  EXPECT_NE(threads.front(), std::this_thread::get_id());
}

TEST(SerialQueueTest, DestructorRunsWhatWasPosted) {
  int ran = 0;
  {
    SerialQueue q("test.queue");
    for (int i = 0; i < 10; ++i) q.post([&] { ++ran; });
  }
  EXPECT_EQ(ran, 10);
}

}  // namespace
}  // namespace kavro::sonotap
