// base/thread_name.h
// Every thread the program starts carries a name that says whose it is
// ("feishu-ws", "blocking-pool"), so that a debugger's thread list,
// /proc/PID/task/*/comm and the report of threads still running at the
// program's end name the owner. A thread that is not named inherits the name
// of the thread that started it, which for threads started from the main
// thread is the program's own ("kavro-desk"): that says nothing.
//
//   std::thread reader = start_named_thread("capture-audio", [&] { read_frames(); });
//   ...  // or, at the top of a thread started another way:
//   name_this_thread("gen-context");
//
// Names are at most kMostThreadNameBytes bytes (the kernel's limit); a longer
// one is cut there rather than refused, as the system call would. A library
// that starts a thread of its own without naming it (libecal's D-Bus thread,
// Asio's resolver) leaves it the name of the thread that called it: around
// such a call, ThreadNameScope names the caller for the library. Any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

namespace kavro {

// The kernel's limit on a thread's name, without the terminating zero.
inline constexpr size_t kMostThreadNameBytes = 15;

// Names the calling thread `name` (cut to kMostThreadNameBytes bytes).
void name_this_thread(std::string_view name);

// Names the calling thread for the scope's life and then gives it back the
// name it had.
class ThreadNameScope {
 public:
  explicit ThreadNameScope(std::string_view name);
  ~ThreadNameScope();
  ThreadNameScope(const ThreadNameScope&) = delete;
  ThreadNameScope& operator=(const ThreadNameScope&) = delete;

 private:
  std::string previous_;
};

// A std::thread that names itself `name` before it runs `work`.
template <typename Work>
std::thread start_named_thread(std::string name, Work work) {
  return std::thread([name = std::move(name), work = std::move(work)]() mutable {
    name_this_thread(name);
    work();
  });
}

}  // namespace kavro
