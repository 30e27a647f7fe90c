// testing/silent_bus.h
// A bus that accepts every connection and never says a word: a Unix socket
// in a test's folder whose peers are accepted and held, unanswered, until it
// is destroyed. Pointed at by DBUS_SESSION_BUS_ADDRESS or
// DBUS_SYSTEM_BUS_ADDRESS it plays a bus daemon that hangs (D-Bus clients
// wait for the answer to their authentication, which never comes).
//
//   auto bus = SilentBus::start(dir / "silent-bus");
//   env["DBUS_SESSION_BUS_ADDRESS"] = (*bus)->address();
//   EXPECT_TRUE(eventually([&] { return (*bus)->peers() > 0; }));
// Thread-safe: one background thread accepts; peers() may be called from any
// thread. Test code only.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "base/unique_fd.h"

namespace kavro::testing {

class SilentBus {
 public:
  // Listens at `path` (which must not exist yet).
  static Result<std::unique_ptr<SilentBus>> start(const std::filesystem::path& path);
  ~SilentBus();
  SilentBus(const SilentBus&) = delete;
  SilentBus& operator=(const SilentBus&) = delete;

  // "unix:path=<path>".
  std::string address() const;
  // How many connections were accepted so far.
  int peers() const;

 private:
  SilentBus(std::filesystem::path path, UniqueFd listener, UniqueFd wake);
  void run();

  const std::filesystem::path path_;
  const UniqueFd listener_;
  const UniqueFd wake_;  // an eventfd: written once to end the thread
  mutable std::mutex mu_;
  std::vector<UniqueFd> held_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace kavro::testing
