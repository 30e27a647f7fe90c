// testing/secret_service_bus.h
// Real D-Bus peers for tests: a private session bus (dbus-daemon on a socket
// in a test folder, with no service activation at all) and a GNOME Keyring
// Secret Service on it with a fresh, unlocked login keyring. Each object owns
// its daemon and kills it when destroyed. One owner thread.
//
//   KAVRO_ASSIGN_OR_RETURN(auto bus, PrivateSessionBus::start(tmp.path() / "bus"));
//   KAVRO_ASSIGN_OR_RETURN(ChildProcess keyring, start_gnome_keyring(*bus, tmp.path() / "kr"));
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/child_process.h"
#include "base/status.h"

namespace kavro::testing {

class PrivateSessionBus {
 public:
  // Starts dbus-daemon listening on <folder>/socket (the folder is created)
  // and waits until it accepts connections.
  static Result<std::unique_ptr<PrivateSessionBus>> start(const std::filesystem::path& folder);

  // "unix:path=<folder>/socket", for DBUS_SESSION_BUS_ADDRESS.
  const std::string& address() const { return address_; }

  // True when `name` has an owner on the bus (asked with dbus-send).
  bool name_has_owner(const std::string& name) const;

 private:
  PrivateSessionBus(ChildProcess daemon, std::string address)
      : daemon_(std::move(daemon)), address_(std::move(address)) {}
  ChildProcess daemon_;
  std::string address_;
};

// Starts gnome-keyring-daemon (secrets component) on `bus` with its data and
// runtime folders under `home`, creates an unlocked login keyring as the
// default collection, and waits until the service answers.
Result<ChildProcess> start_gnome_keyring(const PrivateSessionBus& bus,
                                         const std::filesystem::path& home);

}  // namespace kavro::testing
