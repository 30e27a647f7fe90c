// shell/close_order.h
// The program's orderly end: each subsystem's close(), registered by the
// composition root as the subsystem starts, and run last-started-first once
// the event loop has ended and before the App's runtimes stop. A close cancels
// what is in flight, wakes its waits and joins its threads; it may still use
// the runtimes (a recording's save runs on the blocking pool).
//
//   services.close_order.add("transcription jobs", [&] { services.transcription.shutdown(); });
//   ...
//   hooks.closing = [&](framework::App&) { services.close_order.close_all(); };
//
// Thread-safe; the closes run on the calling thread (the main thread), one at
// a time, with no lock held. Each close runs at most once.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace kavro::shell {

class CloseOrder {
 public:
  // Registers the close of a subsystem that has just started.
  void add(std::string name, std::function<void()> close);
  // Runs every registered close, the last registered first; later calls run
  // only what was registered since.
  void close_all();

 private:
  std::mutex mu_;  // guards closes_
  std::vector<std::pair<std::string, std::function<void()>>> closes_;
};

}  // namespace kavro::shell
