// framework/task_runner.h
// Somewhere to run work later: the asynchronous runtime, the blocking pool and
// the main loop are each a TaskRunner. post() never blocks and may be called
// from any thread; tasks run in an unspecified order except on the main loop,
// which runs them one at a time in posting order.
#pragma once

#include <functional>

namespace kavro::framework {

class TaskRunner {
 public:
  virtual ~TaskRunner() = default;
  virtual void post(std::function<void()> task) = 0;
};

}  // namespace kavro::framework
