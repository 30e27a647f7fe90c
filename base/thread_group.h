// base/thread_group.h
// Threads owned by one object, which joins them: the owner of a job's
// threads (a capture child's readers, an agent's streams, a provider's
// connection) spawns them here instead of detaching them, makes their work
// end in its close() (a cancel flag, a closed descriptor, a signalled child)
// and then calls join_all(). A thread that ends on its own hands its handle
// back, and the next spawn() or join_all() joins it, so the group holds no
// more than the threads still running.
//
//   ThreadGroup readers_;
//   readers_.spawn("capture-stderr", [fd = std::move(fd)]() mutable { read_until_eof(fd); });
//   ...  // close(): end what the threads wait on, then
//   readers_.join_all();
//
// Thread-safe. join_all() must not run on one of the group's own threads
// (it skips that thread and leaves it to the destructor's caller), and the
// group must outlive its threads: keep it in an object that outlives the
// work (a manager or service), never in an object the threads own.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kavro {

class ThreadGroup {
 public:
  ThreadGroup();
  ~ThreadGroup();  // join_all()
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;

  // Runs `work` on a new thread of the group, named `name` (base/thread_name.h).
  void spawn(std::string name, std::function<void()> work);
  // Waits for every thread of the group to end and joins it.
  void join_all();
  // Threads started and not yet ended.
  size_t running() const;

 private:
  struct State {
    mutable std::mutex mu;  // guards running, finished
    std::condition_variable ended;
    std::map<std::thread::id, std::thread> running;
    std::vector<std::thread> finished;
  };
  std::shared_ptr<State> state_;
};

}  // namespace kavro
