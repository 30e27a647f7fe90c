// testing/secret_service_bus.cpp
#include "testing/secret_service_bus.h"

namespace kavro::testing {
namespace fs = std::filesystem;

Result<ChildProcess> start_gnome_keyring(const PrivateSessionBus& bus, const fs::path& home) {
  const fs::path runtime = home / "run";
  std::error_code ec;
  fs::create_directories(runtime, ec);
  fs::permissions(runtime, fs::perms::owner_all, ec);
  ProcessOptions options;
  options.argv = {"gnome-keyring-daemon", "--unlock", "--components=secrets", "--foreground"};
  options.set_env = {{"DBUS_SESSION_BUS_ADDRESS", bus.address()},
                     {"HOME", home.string()},
                     {"XDG_DATA_HOME", (home / "data").string()},
                     {"XDG_CONFIG_HOME", (home / "config").string()},
                     {"XDG_RUNTIME_DIR", runtime.string()}};
  options.unset_env = {"DISPLAY", "WAYLAND_DISPLAY"};
  options.stdin_bytes = "kavro-test-keyring";  // the new login keyring's password
  options.stdout_mode = Stdio::kNull;
  options.stderr_mode = Stdio::kNull;
  KAVRO_ASSIGN_OR_RETURN(ChildProcess daemon, ChildProcess::spawn(options));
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

}  // namespace kavro::testing
