// testing/secret_service_bus.h
// A GNOME Keyring Secret Service for tests, on a private session bus
// (testing/dbus_session.h), with a fresh, unlocked login keyring. The
// returned ChildProcess owns the daemon and kills it when destroyed. One
// owner thread.
//
//   KAVRO_ASSIGN_OR_RETURN(auto bus, PrivateSessionBus::start(tmp.path() / "bus"));
//   KAVRO_ASSIGN_OR_RETURN(ChildProcess keyring, start_gnome_keyring(*bus, tmp.path() / "kr"));
#pragma once

#include <filesystem>

#include "base/child_process.h"
#include "base/status.h"
#include "testing/dbus_session.h"

namespace kavro::testing {

// Starts gnome-keyring-daemon (secrets component) on `bus` with its data and
// runtime folders under `home`, creates an unlocked login keyring as the
// default collection, and waits until the service answers. Needs dbus-send.
Result<ChildProcess> start_gnome_keyring(const PrivateSessionBus& bus,
                                         const std::filesystem::path& home);

}  // namespace kavro::testing
