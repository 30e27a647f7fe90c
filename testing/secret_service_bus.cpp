// testing/secret_service_bus.cpp
#include "testing/secret_service_bus.h"

namespace kavro::testing {
namespace fs = std::filesystem;

namespace {

Result<ChildProcess> spawn_gnome_keyring(const PrivateSessionBus& bus, const fs::path& home,
                                         bool login_keyring) {
  const fs::path runtime = home / "run";
  std::error_code ec;
  fs::create_directories(runtime, ec);
  fs::permissions(runtime, fs::perms::owner_all, ec);
  ProcessOptions options;
  // In a session (and so a process group) of its own, through setsid, which
  // runs the daemon as the same process: a SIGCONT to the tests' group (a
  // test's own, or the kernel's to an orphaned group with a stopped member)
  // would let a daemon a test stopped on purpose go on behind its back.
  options.argv = {"setsid", "gnome-keyring-daemon", "--components=secrets", "--foreground"};
  if (login_keyring) options.argv.insert(options.argv.begin() + 2, "--unlock");
  options.set_env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                     {"HOME", home.string()},
                     {"XDG_DATA_HOME", (home / "data").string()},
                     {"XDG_CONFIG_HOME", (home / "config").string()},
                     {"XDG_RUNTIME_DIR", runtime.string()}};
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  if (login_keyring) options.stdin_bytes = "kavro-test-keyring";  // its password
  options.stdout_mode = Stdio::kNull;
  options.stderr_mode = Stdio::kNull;
  return ChildProcess::spawn(options);
}

}  // namespace

Result<ChildProcess> start_gnome_keyring(const PrivateSessionBus& bus, const fs::path& home) {
  KAVRO_ASSIGN_OR_RETURN(ChildProcess daemon, spawn_gnome_keyring(bus, home, true));
  // The name is taken once the daemon serves; the login keyring becomes the
  // default collection right after.
  KAVRO_RETURN_IF_ERROR(wait_until_ready(daemon, [&] {
    if (!bus.name_has_owner("org.freedesktop.secrets")) return false;
    Result<std::string> alias =
        bus.send({"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                  "org.freedesktop.Secret.Service.ReadAlias", "string:default"});
    return alias.ok() && alias->find("/collection/") != std::string::npos;
  }));
  return daemon;
}

Result<ChildProcess> start_gnome_keyring_without_keyring(const PrivateSessionBus& bus,
                                                         const fs::path& home) {
  KAVRO_ASSIGN_OR_RETURN(ChildProcess daemon, spawn_gnome_keyring(bus, home, false));
  KAVRO_RETURN_IF_ERROR(
      wait_until_ready(daemon, [&] { return bus.name_has_owner("org.freedesktop.secrets"); }));
  return daemon;
}

std::optional<fs::path> keyring_prompter_program() {
  for (const char* path : {"/usr/libexec/gcr-prompter", "/usr/lib/gcr/gcr-prompter"}) {
    std::error_code ec;
    if (fs::is_regular_file(path, ec)) return fs::path(path);
  }
  return std::nullopt;
}

Result<ChildProcess> start_keyring_prompter(const PrivateSessionBus& bus, const fs::path& prompter,
                                            const std::string& display) {
  ProcessOptions options;
  options.argv = {prompter.string()};
  options.set_env = {
      {"DBUS_SESSION_BUS_ADDRESS", bus.address()}, {"DISPLAY", display}, {"NO_AT_BRIDGE", "1"}};
  options.unset_env = {"WAYLAND_DISPLAY"};
  options.stdout_mode = Stdio::kNull;
  options.stderr_mode = Stdio::kNull;
  KAVRO_ASSIGN_OR_RETURN(ChildProcess daemon, ChildProcess::spawn(options));
  KAVRO_RETURN_IF_ERROR(wait_until_ready(
      daemon, [&] { return bus.name_has_owner("org.gnome.keyring.SystemPrompter"); }));
  return daemon;
}

}  // namespace kavro::testing
