// testing/fake_login1.h
// logind's inhibitor service on a private bus, for tests of the program that
// keeps the machine awake: org.freedesktop.login1.Manager.Inhibit at
// /org/freedesktop/login1 hands out the write end of a pipe, as logind hands
// out a FIFO's, and keeps the read end; the holder releases the inhibitor by
// closing its descriptor, which the fake sees as a hang-up on the read end.
// Answers on a thread of its own; its methods may be called from any thread.
// Test code only.
//
//   auto login1 = FakeLogin1::start(bus->address());   // DBUS_SYSTEM_BUS_ADDRESS
//   ... run sonotap ...
//   EXPECT_TRUE((*login1)->wait_until([](auto& taken) { return taken.size() == 1; }));
//   EXPECT_TRUE((*login1)->wait_released(0));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/status.h"

namespace kavro::testing {

class FakeLogin1 {
 public:
  struct Inhibitor {
    std::string what;
    std::string who;
    std::string why;
    std::string mode;
    bool released = false;  // every copy of its descriptor is closed
  };
  using Check = std::function<bool(const std::vector<Inhibitor>&)>;

  // Serves on the bus at `bus_address` and owns "org.freedesktop.login1".
  static Result<std::unique_ptr<FakeLogin1>> start(const std::string& bus_address);
  ~FakeLogin1();

  // Every inhibitor handed out so far, in order.
  std::vector<Inhibitor> inhibitors() const;
  // Polls inhibitors() about every 20 ms until `check` holds, for up to `limit`.
  bool wait_until(const Check& check,
                  std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Wakes as soon as `count` inhibitors were handed out, or after `limit`;
  // true when they were.
  bool wait_for_count(size_t count,
                      std::chrono::milliseconds limit = std::chrono::seconds(30)) const;
  // Wakes as soon as inhibitor `index` (handed out already) is released, or
  // after `limit`; true when it was.
  bool wait_released(size_t index,
                     std::chrono::milliseconds limit = std::chrono::seconds(30)) const;

  struct Impl;

 private:
  explicit FakeLogin1(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace kavro::testing
