// base/thread_cancel.h
// The cancel flag of the runner a thread belongs to. A runner that owns its
// threads (the App's blocking pool) binds its stop flag to each of them with
// a ThreadCancelScope; blocking calls that wait on a peer with a loop of
// short waits (HttpClient's transfers, a WebSocket opening) ask
// thread_cancel_requested() between waits and end as cancelled once it holds,
// so a stopping runner can join its threads without waiting out a silent
// peer's time limits.
//
//   ThreadCancelScope scope(&stopping_);   // at the top of a worker thread
//   ... if (thread_cancel_requested()) return Cancelled("...");
//
// The flag is read with an atomic load; the scope lives on the thread it
// binds and must outlive nothing but that thread's work. A thread without a
// scope is never cancelled this way.
#pragma once

#include <atomic>

namespace kavro {

class ThreadCancelScope {
 public:
  explicit ThreadCancelScope(const std::atomic<bool>* flag);
  ~ThreadCancelScope();
  ThreadCancelScope(const ThreadCancelScope&) = delete;
  ThreadCancelScope& operator=(const ThreadCancelScope&) = delete;

 private:
  const std::atomic<bool>* previous_;
};

// True once the flag bound to the calling thread is set.
bool thread_cancel_requested();

}  // namespace kavro
