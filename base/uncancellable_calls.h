// base/uncancellable_calls.h
// Where calls run that nothing can cancel: a library that waits on a bus or a
// daemon without a way to end the wait (libecal asking evolution-data-server,
// which may be stopped and hold every call for D-Bus's 25 s, or for ever).
// Each call runs on a thread of this facility while its caller waits for the
// answer; the caller's wait, unlike the call, ends at once when the caller's
// runner stops (base/thread_cancel.h) or when the facility closes, and the
// call's answer, when it comes later, is dropped.
//
//   UncancellableCalls calls;  // one, built by the composition root
//   Result<int> access = calls.run("the calendar's access", [store]() -> Result<int> {
//     return store->status();  // may block for as long as the service wishes
//   });
//   ...
//   calls.close();             // the program's end: joins idle threads only
//   if (!calls.left_behind().empty()) ... end the process without its static destructors ...
//
// Threads: run() and close() from any thread but the facility's own. close()
// never waits for a call under way: its thread is let go (detached, the one
// place that does so) and finishes the call on its own, touching only what
// the call owns and the facility's shared state. So a call must hold what it
// uses by value or shared pointer, or refer only to what its owner keeps
// until the process ends (the program's services: the composition root ends the
// process before they go when a call is left behind); it must write nothing
// that has to be whole (a store, a record): the process may end under it.
// Whoever closes the facility with calls left behind ends the process with
// _exit (no static destructors run while a thread is inside a library).
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "base/status.h"

namespace kavro {

class UncancellableCalls {
 public:
  // The most threads running calls at once; a call beyond it waits for a
  // thread (its caller's wait still ends as above).
  static constexpr int kMostThreads = 16;
  // How often a waiting caller looks at its runner's cancel flag.
  static constexpr std::chrono::milliseconds kCancelLook{20};

  explicit UncancellableCalls(int most_threads = kMostThreads);
  ~UncancellableCalls();  // close()
  UncancellableCalls(const UncancellableCalls&) = delete;
  UncancellableCalls& operator=(const UncancellableCalls&) = delete;

  // Runs `call` (which answers a Status or a Result) on one of the facility's
  // threads and answers its answer. `what` names the call ("the calendar's
  // access"). When the caller's runner stops or the facility closes first,
  // or the facility is closed already: Cancelled("the program is ending:
  // <what> had not answered"), and the call, if it started, runs on
  // unwaited. An exception the call throws is thrown here.
  template <typename Call>
  std::invoke_result_t<Call&> run(const std::string& what, Call call);

  // Drops the calls not yet started, ends every caller's wait, joins the idle
  // threads and lets the busy ones go. Later runs answer Cancelled at once.
  // Idempotent.
  void close();

  // What close() left running: the `what` of each call under way then.
  std::vector<std::string> left_behind() const;
  // Threads of the facility now, busy or idle (for tests).
  int threads() const;

 private:
  struct Impl;
  // Hands a call's answer to its caller; made by the call's job.
  using Deliver = std::function<void()>;
  // Queues `job`, which makes the call and answers how to deliver its
  // answer (it must not throw); false once closed.
  bool post(const std::string& what, std::function<Deliver()> job);
  // Waits until `ready` holds, the caller's runner stops or the facility
  // closes; the failure for the last two.
  Status wait(const std::string& what, const std::function<bool(std::chrono::milliseconds)>& ready);
  static Status ending(const std::string& what);

  std::shared_ptr<Impl> impl_;
};

template <typename Call>
std::invoke_result_t<Call&> UncancellableCalls::run(const std::string& what, Call call) {
  using Answer = std::invoke_result_t<Call&>;
  static_assert(std::is_constructible_v<Answer, Status>, "a call answers a Status or a Result");
  // Shared with the job: the answer of a call nobody waits for any more
  // lands here and goes with the job.
  auto promise = std::make_shared<std::promise<Answer>>();
  std::future<Answer> answer = promise->get_future();
  const bool posted = post(what, [call = std::move(call), promise]() mutable -> Deliver {
    try {
      auto value = std::make_shared<Answer>(call());
      return [promise, value] { promise->set_value(std::move(*value)); };
    } catch (...) {
      return [promise, error = std::current_exception()] { promise->set_exception(error); };
    }
  });
  if (!posted) return Answer(ending(what));
  const Status waited = wait(what, [&answer](std::chrono::milliseconds slice) {
    return answer.wait_for(slice) == std::future_status::ready;
  });
  if (!waited.ok()) return Answer(waited);
  try {
    return answer.get();
  } catch (const std::future_error&) {
    return Answer(ending(what));  // dropped unstarted by close()
  }
}

}  // namespace kavro
