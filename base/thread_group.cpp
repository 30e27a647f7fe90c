// base/thread_group.cpp
#include "base/thread_group.h"

#include <utility>

#include "base/thread_name.h"

namespace kavro {

ThreadGroup::ThreadGroup() : state_(std::make_shared<State>()) {}

ThreadGroup::~ThreadGroup() { join_all(); }

void ThreadGroup::spawn(std::string name, std::function<void()> work) {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(state_->mu);
    std::thread t([state = state_, name = std::move(name), work = std::move(work)]() mutable {
      name_this_thread(name);
      work();
      work = nullptr;  // what the work held goes before the handle is handed back
      std::lock_guard lock(state->mu);
      auto self = state->running.find(std::this_thread::get_id());
      if (self != state->running.end()) {
        state->finished.push_back(std::move(self->second));
        state->running.erase(self);
      }
      state->ended.notify_all();
    });
    const std::thread::id id = t.get_id();
    state_->running.emplace(id, std::move(t));
    done.swap(state_->finished);
  }
  for (std::thread& t : done) t.join();
}

void ThreadGroup::join_all() {
  const std::thread::id self = std::this_thread::get_id();
  std::vector<std::thread> done;
  {
    std::unique_lock lock(state_->mu);
    state_->ended.wait(lock, [&] {
      return state_->running.empty() ||
             (state_->running.size() == 1 && state_->running.begin()->first == self);
    });
    done.swap(state_->finished);
  }
  for (std::thread& t : done) t.join();
}

size_t ThreadGroup::running() const {
  std::lock_guard lock(state_->mu);
  return state_->running.size();
}

}  // namespace kavro
