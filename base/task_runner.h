// base/task_runner.h
// Somewhere to run work now or later: the asynchronous runtime, the blocking
// pool and the main loop are each a TaskRunner. post() and post_after() never
// block and may be called from any thread. Tasks run in an unspecified order,
// except on the main loop, which runs them one at a time in posting order
// (delayed ones in the order they fall due).
//
//   runner.post_after(std::chrono::seconds(5), [weak] { if (auto s = weak.lock()) s->check(); });
//
// There is no cancel: a delayed task that may outlive its purpose checks a
// generation or a weak pointer when it runs. Tasks still waiting when the
// runner stops are dropped. testing/fake_task_runner.h runs them on fake time.
#pragma once

#include <chrono>
#include <functional>

namespace kavro {

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void post(std::function<void()> task) = 0;
  // Runs `task` once `delay` has passed (a zero or negative delay: as post()).
  virtual void post_after(std::chrono::milliseconds delay, std::function<void()> task) = 0;
};

}  // namespace kavro
