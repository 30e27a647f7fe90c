// base/spawn_thread.cpp
// A queue of work served by one thread; SpawnState::mu guards the queue, the
// thread and its generation. The thread object lives in a heap block that is
// never freed, so a spawn during static destruction still finds it.
#include "base/spawn_thread.h"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <thread>

namespace kavro {
namespace {

struct Job {
  const std::function<void()>* work;
  bool done = false;
};

struct SpawnState {
  std::mutex mu;  // guards every member below
  std::condition_variable wake;
  std::condition_variable finished;
  std::deque<Job*> queue;
  // Each thread serves until its generation is stopped; a thread started after
  // a close has a newer one.
  std::uint64_t generation = 0;
  std::uint64_t stopped = 0;
  std::thread thread;
};

SpawnState& spawn_state() {
  static SpawnState* state = new SpawnState();
  return *state;
}

void serve(SpawnState& s, std::uint64_t generation) {
  pthread_setname_np(pthread_self(), "kavro-spawn");
  std::unique_lock lock(s.mu);
  for (;;) {
    s.wake.wait(lock, [&] { return s.stopped >= generation || !s.queue.empty(); });
    if (s.queue.empty()) return;  // stopped, with nothing left to serve
    Job* job = s.queue.front();
    s.queue.pop_front();
    lock.unlock();
    (*job->work)();
    lock.lock();
    job->done = true;
    s.finished.notify_all();
  }
}

// Starts the thread with every signal blocked, so that no signal handler of
// the program runs on it, nor in a child between its fork and its exec.
void start_locked(SpawnState& s) {
  sigset_t all, old;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &old);
  const std::uint64_t generation = ++s.generation;
  s.thread = std::thread([&s, generation] { serve(s, generation); });
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

}  // namespace

void run_on_spawn_thread(const std::function<void()>& work) {
  SpawnState& s = spawn_state();
  Job job{&work};
  std::unique_lock lock(s.mu);
  if (!s.thread.joinable()) start_locked(s);
  s.queue.push_back(&job);
  s.wake.notify_one();
  s.finished.wait(lock, [&] { return job.done; });
}

void close_spawn_thread() {
  SpawnState& s = spawn_state();
  std::thread thread;
  {
    std::lock_guard lock(s.mu);
    if (!s.thread.joinable()) return;
    s.stopped = s.generation;
    s.wake.notify_all();
    thread = std::move(s.thread);
  }
  thread.join();
}

}  // namespace kavro
