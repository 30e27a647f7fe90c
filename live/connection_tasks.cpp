// live/connection_tasks.cpp
#include "live/connection_tasks.h"

#include <algorithm>

namespace kavro::live {

void ConnectionTasks::add(const std::shared_ptr<ConnectionHandle>& task) {
  {
    std::lock_guard lock(mu_);
    if (!aborted_) {
      // Entries whose task thread has dropped its handle are pruned on each add, so the list does
      // not grow with every task ever started.
      std::erase_if(tasks_, [](const std::weak_ptr<ConnectionHandle>& t) { return t.expired(); });
      tasks_.push_back(task);
      return;
    }
  }
  task->abort();
}

void ConnectionTasks::abort_all() {
  std::vector<std::weak_ptr<ConnectionHandle>> tasks;
  {
    std::lock_guard lock(mu_);
    aborted_ = true;
    // The swap empties tasks_ under the lock and the aborts run outside it; an entry whose task
    // has already ended locks to null and is skipped.
    tasks.swap(tasks_);
  }
  for (const std::weak_ptr<ConnectionHandle>& weak : tasks) {
    if (std::shared_ptr<ConnectionHandle> task = weak.lock()) task->abort();
  }
}

}  // namespace kavro::live
