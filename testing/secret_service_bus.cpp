// testing/secret_service_bus.cpp
#include "testing/secret_service_bus.h"

#include <chrono>
#include <functional>

#include "base/process.h"
#include "testing/temp_dir.h"

namespace kavro::testing {
namespace fs = std::filesystem;
namespace {

// Polls `ready` about every 20 ms for up to 15 s while `daemon` runs (start-up
// of a daemon, not a measured time). Waiting on the child also feeds its stdin.
Status wait_until(ChildProcess& daemon, const std::function<bool()>& ready) {
  for (int i = 0; i < 750; ++i) {
    if (ready()) return Status::Ok();
    KAVRO_ASSIGN_OR_RETURN(std::optional<ExitStatus> ended,
                           daemon.wait_for(std::chrono::milliseconds(20)));
    if (ended) return Error(daemon.program() + " " + ended->describe());
  }
  return Error(daemon.program() + " did not become ready");
}

Result<std::string> bus_call(const std::string& address, std::vector<std::string> call) {
  ProcessOptions options;
  options.argv = {"dbus-send", "--bus=" + address, "--print-reply"};
  options.argv.insert(options.argv.end(), call.begin(), call.end());
  options.stderr_mode = Stdio::kNull;
  options.timeout = std::chrono::seconds(10);
  KAVRO_ASSIGN_OR_RETURN(ProcessOutput out, run_process(options));
  if (!out.status.success()) return Error("dbus-send " + out.status.describe());
  return out.stdout_text;
}

constexpr char kBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>@ADDRESS@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

}  // namespace

Result<std::unique_ptr<PrivateSessionBus>> PrivateSessionBus::start(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error("cannot create " + folder.string() + ": " + ec.message());
  const fs::path socket = folder / "socket";
  const std::string address = "unix:path=" + socket.string();
  std::string config = kBusConfig;
  config.replace(config.find("@ADDRESS@"), 9, address);
  write_file(folder / "bus.conf", config);

  ProcessOptions options;
  options.argv = {"dbus-daemon", "--config-file=" + (folder / "bus.conf").string(), "--nofork",
                  "--nopidfile"};
  options.stdout_mode = Stdio::kNull;
  options.stderr_mode = Stdio::kNull;
  KAVRO_ASSIGN_OR_RETURN(ChildProcess daemon, ChildProcess::spawn(options));
  KAVRO_RETURN_IF_ERROR(wait_until(daemon, [&] {
    return bus_call(address, {"--dest=org.freedesktop.DBus", "/", "org.freedesktop.DBus.GetId"})
        .ok();
  }));
  return std::unique_ptr<PrivateSessionBus>(new PrivateSessionBus(std::move(daemon), address));
}

bool PrivateSessionBus::name_has_owner(const std::string& name) const {
  Result<std::string> reply = bus_call(
      address_,
      {"--dest=org.freedesktop.DBus", "/", "org.freedesktop.DBus.NameHasOwner", "string:" + name});
  return reply.ok() && reply->find("boolean true") != std::string::npos;
}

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
  KAVRO_RETURN_IF_ERROR(wait_until(daemon, [&] {
    if (!bus.name_has_owner("org.freedesktop.secrets")) return false;
    Result<std::string> alias =
        bus_call(bus.address(), {"--dest=org.freedesktop.secrets", "/org/freedesktop/secrets",
                                 "org.freedesktop.Secret.Service.ReadAlias", "string:default"});
    return alias.ok() && alias->find("/collection/") != std::string::npos;
  }));
  return daemon;
}

}  // namespace kavro::testing
