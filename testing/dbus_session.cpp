// testing/dbus_session.cpp
#include "testing/dbus_session.h"

#include <chrono>
#include <fstream>
#include <sstream>

#include "base/process.h"
#include "testing/temp_dir.h"

namespace kavro::testing {
namespace fs = std::filesystem;
namespace {

// Template for a private session bus. @ADDRESS@ becomes its socket and @SERVICES@ an optional
// service directory. The policy allows sending, owning and eavesdropping on everything, so
// dbus-monitor can watch all traffic.
constexpr char kBusConfig[] = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>@ADDRESS@</listen>
  @SERVICES@
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

// What dbus-monitor prints once it watches: the bus takes its name away.
constexpr char kWatching[] = "member=NameLost";

// ": <the end of its error output>", when it wrote any.
std::string with_output(const ChildProcess& daemon) {
  // stderr_tail presumably trims the output; an empty tail adds nothing to the message.
  const std::string tail = stderr_tail(daemon.stderr_text());
  return tail.empty() ? "" : ": " + tail;
}

}  // namespace

// Checks ready() before each wait of 20 ms, up to 1500 times (about 30 s in all). Stops early with
// an error that names the exit and the stderr tail if the process ends. An error from wait_for is
// returned as is.
Status wait_until_ready(ChildProcess& daemon, const std::function<bool()>& ready) {
  for (int i = 0; i < 1500; ++i) {
    if (ready()) return Status::Ok();
    KAVRO_ASSIGN_OR_RETURN(std::optional<ExitStatus> ended,
                           daemon.wait_for(std::chrono::milliseconds(20)));
    if (ended) return Error(daemon.program() + " " + ended->describe() + with_output(daemon));
  }
  return Error(daemon.program() + " did not become ready" + with_output(daemon));
}

Result<std::unique_ptr<PrivateSessionBus>> PrivateSessionBus::start(
    const fs::path& folder, const fs::path& services,
    const std::map<std::string, std::string>& env) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Error("cannot create " + folder.string() + ": " + ec.message());
  std::string config = kBusConfig;
  // The lengths 9 and 10 are those of "@ADDRESS@" and "@SERVICES@", so exactly the placeholder is
  // replaced. The socket lives inside folder.
  config.replace(config.find("@ADDRESS@"), 9, "unix:path=" + (folder / "socket").string());
  config.replace(config.find("@SERVICES@"), 10,
                 services.empty() ? "" : "<servicedir>" + services.string() + "</servicedir>");
  write_file(folder / "bus.conf", config);

  ProcessOptions options;
  options.argv = {"dbus-daemon", "--config-file=" + (folder / "bus.conf").string(), "--nofork",
                  "--nopidfile", "--print-address"};
  options.set_env = env;
  KAVRO_ASSIGN_OR_RETURN(ChildProcess daemon, ChildProcess::spawn(options));
  KAVRO_RETURN_IF_ERROR(wait_until_ready(
      daemon, [&] { return daemon.stdout_text().find('\n') != std::string::npos; }));
  const std::string& printed = daemon.stdout_text();
  // Only the first line is the address.
  std::string address = printed.substr(0, printed.find('\n'));
  return std::unique_ptr<PrivateSessionBus>(
      new PrivateSessionBus(std::move(daemon), std::move(address)));
}

Result<std::string> PrivateSessionBus::send(const std::vector<std::string>& call) const {
  ProcessOptions options;
  // --print-reply makes stdout the reply's text. stderr is discarded, so a failure reports only
  // the exit status. The call is limited to 10 s.
  options.argv = {"dbus-send", "--bus=" + address_, "--print-reply"};
  options.argv.insert(options.argv.end(), call.begin(), call.end());
  options.stderr_mode = Stdio::kNull;
  options.timeout = std::chrono::seconds(10);
  KAVRO_ASSIGN_OR_RETURN(ProcessOutput out, run_process(options));
  if (!out.status.success()) return Error("dbus-send " + out.status.describe());
  return out.stdout_text;
}

bool PrivateSessionBus::name_has_owner(const std::string& name) const {
  Result<std::string> reply = send(
      {"--dest=org.freedesktop.DBus", "/", "org.freedesktop.DBus.NameHasOwner", "string:" + name});
  // Any failure of the call also counts as false, not only a name without an owner.
  return reply.ok() && reply->find("boolean true") != std::string::npos;
}

Result<std::unique_ptr<BusMonitor>> BusMonitor::start(const std::string& address) {
  ProcessOptions options;
  options.argv = {"dbus-monitor", "--address", address};
  options.stdout_mode = Stdio::kCapture;
  KAVRO_ASSIGN_OR_RETURN(ChildProcess monitor, ChildProcess::spawn(options));
  KAVRO_RETURN_IF_ERROR(wait_until_ready(
      monitor, [&] { return monitor.stdout_text().find(kWatching) != std::string::npos; }));
  return std::unique_ptr<BusMonitor>(new BusMonitor(std::move(monitor)));
}

Status BusMonitor::wait_for_text(const std::string& text) {
  const Status seen = wait_until_ready(monitor_, [&] {
    const std::string& printed = monitor_.stdout_text();
    const size_t watching = printed.find(kWatching);
    // Searches only from the first marker onward, so text printed before the monitor was watching
    // does not count.
    return printed.find(text, watching == std::string::npos ? 0 : watching) != std::string::npos;
  });
  // Wraps the timeout or exit error with the text that was awaited.
  if (!seen.ok()) return Error("dbus-monitor never showed " + text + ": " + seen.message());
  return seen;
}

// Counts the lines of /proc/net/unix whose path column equals path and whose state column is not
// "01". A missing file gives 0.
int unix_socket_connections(const std::filesystem::path& path) {
  std::ifstream table("/proc/net/unix");
  std::string line;
  std::getline(table, line);  // the heading
  int found = 0;
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string num, ref, protocol, flags, type, state, inode, name;
    // Unnamed sockets have no path column, so name stays empty and never matches a non-empty path.
    fields >> num >> ref >> protocol >> flags >> type >> state >> inode >> name;
    if (name == path.string() && state != "01") ++found;
  }
  return found;
}

}  // namespace kavro::testing
