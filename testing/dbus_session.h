// testing/dbus_session.h
// A private D-Bus session bus for one test: dbus-daemon run with a
// configuration of its own (listening on a socket in the test's folder, no
// service activation, everything allowed), stopped and reaped with the
// object. Test code only; one thread.
//
//   testing::PrivateBus bus(temp.path());
//   ASSERT_TRUE(bus.ok()) << bus.error();
//   connect_to(bus.address());
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

namespace kavro::testing {

class PrivateBus {
 public:
  // Starts the daemon and waits (bounded) until it printed its address.
  explicit PrivateBus(const std::filesystem::path& dir);
  ~PrivateBus();
  PrivateBus(const PrivateBus&) = delete;
  PrivateBus& operator=(const PrivateBus&) = delete;

  bool ok() const { return !address_.empty(); }
  // The bus address, e.g. "unix:path=/tmp/kavro-test-x/bus,guid=...".
  const std::string& address() const { return address_; }
  // Why it did not start (with the daemon's error output).
  const std::string& error() const { return error_; }

 private:
  pid_t pid_ = -1;
  std::string address_;
  std::string error_;
};

}  // namespace kavro::testing
