// card/task_scope.h
// Keeps tasks posted on TaskRunners from reaching their owner once it closes:
// a task wrapped by the scope runs only while the scope is open, and close()
// refuses further runs and waits until those already running have returned.
// Thread-safe. close() must not be called from a wrapped task.
//
//   runner.post_after(delay, scope_.wrap([this] { poll(); }));
//   ...
//   scope_.close();  // in the owner's close(), before its members go
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace kavro::card {

class TaskScope {
 public:
  std::function<void()> wrap(std::function<void()> task) const {
    return [state = state_, task = std::move(task)] {
      {
        std::lock_guard lock(state->mu);
        if (state->closed) return;
        ++state->running;
      }
      struct Leave {
        State& state;
        ~Leave() {
          std::lock_guard lock(state.mu);
          if (--state.running == 0) state.idle.notify_all();
        }
      } leave{*state};
      task();
    };
  }

  bool closed() const {
    std::lock_guard lock(state_->mu);
    return state_->closed;
  }

  void close() {
    std::unique_lock lock(state_->mu);
    state_->closed = true;
    state_->idle.wait(lock, [&] { return state_->running == 0; });
  }

 private:
  struct State {
    std::mutex mu;  // guards closed, running
    std::condition_variable idle;
    bool closed = false;
    int running = 0;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace kavro::card
