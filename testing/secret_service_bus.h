// testing/secret_service_bus.h
// A GNOME Keyring Secret Service for tests, on a private session bus
// (testing/dbus_session.h), with a fresh, unlocked login keyring or with no
// keyring at all, and the desktop's keyring prompter on an X display. The
// returned ChildProcess owns the daemon and kills it when destroyed. One
// owner thread.
//
//   KAVRO_ASSIGN_OR_RETURN(auto bus, PrivateSessionBus::start(tmp.path() / "bus"));
//   KAVRO_ASSIGN_OR_RETURN(ChildProcess keyring, start_gnome_keyring(*bus, tmp.path() / "kr"));
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/child_process.h"
#include "base/status.h"
#include "testing/dbus_session.h"

namespace kavro::testing {

// Starts gnome-keyring-daemon (secrets component) on `bus` with its data and
// runtime folders under `home`, creates an unlocked login keyring as the
// default collection, and waits until the service answers. Needs dbus-send.
Result<ChildProcess> start_gnome_keyring(const PrivateSessionBus& bus,
                                         const std::filesystem::path& home);

// Starts gnome-keyring-daemon (secrets component) on `bus` as on a new
// user's first login: no keyring and no default collection, so the first
// write asks the prompter for a new keyring's password.
Result<ChildProcess> start_gnome_keyring_without_keyring(const PrivateSessionBus& bus,
                                                         const std::filesystem::path& home);

// The program that shows the keyring's password prompts (gcr-prompter), or
// nothing when it is not installed.
std::optional<std::filesystem::path> keyring_prompter_program();

// Starts `prompter` (keyring_prompter_program()) on `bus`, showing its dialogs
// on the X display `display`, and waits until it serves.
Result<ChildProcess> start_keyring_prompter(const PrivateSessionBus& bus,
                                            const std::filesystem::path& prompter,
                                            const std::string& display);

}  // namespace kavro::testing
