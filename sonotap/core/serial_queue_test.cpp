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

TEST(SerialQueueTest, QueuesOnOneTargetShareItsThreadAndKeepTheirOrder) {
  SerialQueue worker("test.worker");
  std::vector<std::pair<int, int>> ran;  // (queue, task), touched on the worker only
  std::vector<std::thread::id> threads;
  {
    SerialQueue a("test.a", &worker);
    SerialQueue b("test.b", &worker);
    EXPECT_EQ(b.label(), "test.b");
    for (int i = 0; i < 50; ++i) {
      a.post([&, i] {
        ran.emplace_back(0, i);
        threads.push_back(std::this_thread::get_id());
      });
      b.post([&, i] {
        ran.emplace_back(1, i);
        threads.push_back(std::this_thread::get_id());
      });
    }
    bool on_queue = false;
    a.sync([&] { on_queue = a.is_current() && b.is_current() && worker.is_current(); });
    EXPECT_TRUE(on_queue);
    EXPECT_FALSE(a.is_current());
    for (int i = 0; i < 10; ++i) b.post([&] { ran.emplace_back(1, -1); });
  }  // each queue waits for what it posted
  ASSERT_EQ(ran.size(), 110u);
  int next[2] = {0, 0};
  for (const auto& [queue, task] : ran) {
    if (task >= 0) {
      EXPECT_EQ(task, next[queue]++);
    }
  }
  EXPECT_EQ(next[0], 50);
  EXPECT_EQ(next[1], 50);
  for (const auto& id : threads) EXPECT_EQ(id, threads.front());
}

}  // namespace
}  // namespace kavro::sonotap
