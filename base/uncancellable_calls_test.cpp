// base/uncancellable_calls_test.cpp
// Calls that only the test can end, standing for a library waiting on a
// daemon that never answers: the caller's wait ends at a close or when its
// runner stops, close() returns while the call is still stuck, and the late
// answer is dropped by the let-go thread, which then ends, also after the
// facility itself is gone.
#include "base/uncancellable_calls.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "base/thread_cancel.h"
#include "testing/eventually.h"

namespace kavro {
namespace {

// A call held inside "the library" until the test lets it go; tells when it
// came in.
class Gate {
 public:
  void enter_and_wait() {
    entered_.set_value();
    released_.wait();
  }
  void wait_entered() { entered_future_.wait(); }
  void release() { release_.set_value(); }

 private:
  std::promise<void> entered_;
  std::shared_future<void> entered_future_ = entered_.get_future().share();
  std::promise<void> release_;
  std::shared_future<void> released_ = release_.get_future().share();
};

// Owned by a call: tells on which thread, and that, it was destroyed.
struct Held {
  explicit Held(std::promise<std::thread::id>& gone) : gone(gone) {}
  ~Held() { gone.set_value(std::this_thread::get_id()); }
  std::promise<std::thread::id>& gone;
};

// The facility's threads in this process now.
int call_threads() {
  int n = 0;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    n += name == "kavro-call";
  }
  return n;
}

constexpr char kStuckEnding[] = "the program is ending: the stuck call had not answered";

TEST(UncancellableCalls, AnswerWhatTheCallAnswers) {
  UncancellableCalls calls;
  EXPECT_EQ(calls.run("a value", [] { return Result<int>(7); }).value(), 7);
  const Status refused = calls.run("a refusal", [] { return Unavailable("no calendar"); });
  EXPECT_EQ(refused.code(), StatusCode::kUnavailable);
  EXPECT_EQ(refused.message(), "no calendar");
  EXPECT_THROW(calls.run("a throw", []() -> Status { throw std::runtime_error("bad"); }),
               std::runtime_error);
  // One thread served the three calls in turn.
  EXPECT_EQ(calls.threads(), 1);
}

TEST(UncancellableCalls, ACloseEndsTheWaitAndLetsTheStuckCallGo) {
  auto calls = std::make_unique<UncancellableCalls>();
  auto gate = std::make_shared<Gate>();
  std::promise<std::thread::id> gone;
  std::future<std::thread::id> gone_on = gone.get_future();
  // The call owns what it holds.
  auto stuck = [gate, held = std::make_shared<Held>(gone)] {
    gate->enter_and_wait();
    return Result<int>(1);
  };
  std::future<Result<int>> waited = std::async(
      std::launch::async,
      [&calls, stuck = std::move(stuck)] { return calls->run("the stuck call", stuck); });
  gate->wait_entered();
  EXPECT_EQ(call_threads(), 1);

  calls->close();  // returns with the call still inside
  const Result<int> answer = waited.get();
  EXPECT_EQ(answer.status().code(), StatusCode::kCancelled);
  EXPECT_EQ(answer.error(), kStuckEnding);
  EXPECT_EQ(calls->left_behind(), std::vector<std::string>{"the stuck call"});
  EXPECT_EQ(calls->threads(), 0);
  // Later calls are refused at once and never run.
  bool ran = false;
  EXPECT_EQ(calls
                ->run("a late call",
                      [&ran] {
                        ran = true;
                        return Status::Ok();
                      })
                .message(),
            "the program is ending: a late call had not answered");
  EXPECT_FALSE(ran);

  // The facility goes while the call is still stuck; then the call returns:
  // its answer is dropped and what it holds goes on its own thread, which ends.
  calls.reset();
  gate->release();
  EXPECT_NE(gone_on.get(), std::this_thread::get_id());
  EXPECT_TRUE(testing::eventually([] { return call_threads() == 0; }));
}

TEST(UncancellableCalls, ARunnerThatStopsEndsItsCallersWaitOnly) {
  UncancellableCalls calls(1);
  auto gate = std::make_shared<Gate>();
  std::atomic<bool> stopping{false};
  std::future<Result<int>> waited = std::async(std::launch::async, [&] {
    ThreadCancelScope scope(&stopping);  // as on a blocking pool's thread
    return calls.run("the stuck call", [gate] {
      gate->enter_and_wait();
      return Result<int>(1);
    });
  });
  gate->wait_entered();
  stopping = true;
  EXPECT_EQ(waited.get().error(), kStuckEnding);
  // The call went on meanwhile; once it returns, its one thread serves the
  // next call, and a close leaves nothing behind.
  gate->release();
  EXPECT_EQ(calls.run("the next call", [] { return Result<int>(2); }).value(), 2);
  calls.close();
  EXPECT_EQ(calls.left_behind(), std::vector<std::string>{});
}

TEST(UncancellableCalls, ACallBeyondTheMostWaitsAndACloseDropsIt) {
  UncancellableCalls calls(1);
  auto gate = std::make_shared<Gate>();
  std::future<Status> first = std::async(std::launch::async, [&] {
    return calls.run("the stuck call", [gate] {
      gate->enter_and_wait();
      return Status::Ok();
    });
  });
  gate->wait_entered();
  std::atomic<bool> second_ran{false};
  std::promise<void> second_asking;
  std::future<Status> second = std::async(std::launch::async, [&] {
    second_asking.set_value();
    return calls.run("the queued call", [&second_ran] {
      second_ran = true;
      return Status::Ok();
    });
  });
  second_asking.get_future().wait();
  EXPECT_EQ(calls.threads(), 1);

  calls.close();
  EXPECT_EQ(first.get().message(), kStuckEnding);
  // Queued or refused, it never runs.
  EXPECT_EQ(second.get().message(), "the program is ending: the queued call had not answered");
  EXPECT_FALSE(second_ran);
  EXPECT_EQ(calls.left_behind(), std::vector<std::string>{"the stuck call"});
  gate->release();
  EXPECT_TRUE(testing::eventually([] { return call_threads() == 0; }));
}

}  // namespace
}  // namespace kavro
