// live/connection_tasks.h
// The provider connection tasks still running, whatever became of their
// session: a stopped session's tasks go on ending their streams after it
// left the slot, and a task whose handle was replaced runs on unheld. The
// program's end aborts them all before it joins their threads, so that none
// holds it up in a wait on a peer that does not answer (a WebSocket opening
// ends at once when aborted).
//
//   tasks.add(start_connection_task(deps, std::move(start)));
//   ...  // at the program's end, once the recording is saved:
//   tasks.abort_all();
//   manager.threads().join_all();
//
// Thread-safe.
#pragma once

#include <memory>
#include <mutex>
#include <vector>

#include "live/command_channel.h"

namespace kavro::live {

class ConnectionTasks {
 public:
  // Tracks a task until its handle goes (a task's thread holds its handle
  // until it ends). A task added after abort_all() is aborted at once.
  void add(const std::shared_ptr<ConnectionHandle>& task);
  // Aborts every task still running, and every one added later.
  void abort_all();

 private:
  std::mutex mu_;  // guards aborted_, tasks_
  bool aborted_ = false;
  std::vector<std::weak_ptr<ConnectionHandle>> tasks_;
};

}  // namespace kavro::live
