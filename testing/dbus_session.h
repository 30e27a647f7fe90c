// testing/dbus_session.h
// A private D-Bus session bus for one test: dbus-daemon run with a
// configuration of its own (listening on a socket in the test's folder,
// everything allowed; service activation only from a folder of service files
// the test gives), killed and reaped with the object.
// Daemons that serve on the bus (testing/secret_service_bus.h) and the fakes
// of testing/dbus_fakes.h connect to address(). Test code only; one owner
// thread.
//
//   KAVRO_REQUIRE_PROGRAMS("dbus-daemon");
//   Result<std::unique_ptr<PrivateSessionBus>> bus = PrivateSessionBus::start(tmp / "bus");
//   ASSERT_TRUE(bus.ok()) << bus.error();
//   env["DBUS_SESSION_BUS_ADDRESS"] = (*bus)->address();
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/child_process.h"
#include "base/status.h"

namespace kavro::testing {

class PrivateSessionBus {
 public:
  // Starts dbus-daemon listening on <folder>/socket (the folder is created)
  // and waits (bounded) until it printed its address, which it does once it
  // accepts connections. Fails with the daemon's error output. With
  // `services`, the bus starts on demand the services described by the
  // ".service" files there; they, and the daemon, see `env` over this
  // process's environment.
  static Result<std::unique_ptr<PrivateSessionBus>> start(
      const std::filesystem::path& folder, const std::filesystem::path& services = {},
      const std::map<std::string, std::string>& env = {});

  // "unix:path=<folder>/socket,guid=...", for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }
  // The daemon's process id, to stop it (testing/stopped_process.h): a bus
  // that takes connections and never answers.
  pid_t pid() const { return daemon_.pid(); }

  // Runs `dbus-send --print-reply` on this bus with `call` (destination,
  // object path, method and arguments as dbus-send takes them); the reply as
  // printed. Needs the dbus-send program.
  Result<std::string> send(const std::vector<std::string>& call) const;
  // True when `name` has an owner on the bus (asked with dbus-send).
  bool name_has_owner(const std::string& name) const;

 private:
  PrivateSessionBus(ChildProcess daemon, std::string address)
      : daemon_(std::move(daemon)), address_(std::move(address)) {}
  ChildProcess daemon_;
  std::string address_;
};

// How many connections the listening Unix socket at `path` holds, taken or
// waiting to be (the kernel's list of Unix sockets names the path on the
// listener's side of each; the listener itself is unconnected): one more
// once a client has connected, even to a stopped daemon.
int unix_socket_connections(const std::filesystem::path& path);

// What passes on a bus, as dbus-monitor prints it, for a test that waits for
// a call to be sent (PrivateSessionBus's buses let it watch). Needs the
// dbus-monitor program. One owner thread.
//
//   auto monitor = BusMonitor::start(bus->address());
//   ... the code under test calls ...
//   ASSERT_TRUE((*monitor)->wait_for_text("member=GetManagedObjects").ok());
class BusMonitor {
 public:
  // Starts dbus-monitor on `address` and waits (bounded) until it watches.
  static Result<std::unique_ptr<BusMonitor>> start(const std::string& address);
  // Waits as wait_until_ready does until `text` was printed since the
  // monitor began to watch; fails naming it otherwise.
  Status wait_for_text(const std::string& text);

 private:
  explicit BusMonitor(ChildProcess monitor) : monitor_(std::move(monitor)) {}
  ChildProcess monitor_;
};

// Polls `ready` about every 20 ms for up to 30 s while `daemon` runs (the
// start-up of a daemon, not a measured time); fails when the daemon ends or
// never becomes ready. Waiting on the child also feeds its stdin and reads
// its captured output.
Status wait_until_ready(ChildProcess& daemon, const std::function<bool()>& ready);

}  // namespace kavro::testing
