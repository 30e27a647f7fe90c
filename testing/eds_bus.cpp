// testing/eds_bus.cpp
#include "testing/eds_bus.h"

#include <sys/stat.h>
#include <unistd.h>

#include "testing/process_table.h"
#include "testing/temp_dir.h"

namespace kavro::testing {
namespace fs = std::filesystem;

// Tries each folder in turn and returns the first path this process may execute; when both folders
// hold the program, the one in /usr/libexec wins.
std::optional<fs::path> EdsBus::program(const char* name) {
  for (const char* dir : {"/usr/libexec", "/usr/libexec/evolution-data-server"}) {
    const fs::path path = fs::path(dir) / name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return std::nullopt;
}

Result<std::unique_ptr<EdsBus>> EdsBus::start(const fs::path& folder) {
  const std::optional<fs::path> registry = program("evolution-source-registry");
  const std::optional<fs::path> factory = program("evolution-calendar-factory");
  // Both daemons must be present, and either one missing fails before any folder is made.
  if (!registry || !factory) return Error("evolution-data-server is not installed");
  std::error_code ec;
  fs::create_directories(folder / "services", ec);
  fs::create_directories(folder / "run", ec);
  if (ec) return Error("cannot create " + folder.string() + ": " + ec.message());
  ::chmod((folder / "run").c_str(), 0700);
  const std::pair<const char*, const fs::path*> services[] = {
      {"org.gnome.evolution.dataserver.Sources5", &*registry},
      {"org.gnome.evolution.dataserver.Calendar8", &*factory},
  };
  // Each service file maps a bus name to its daemon's executable, so the private bus launches the
  // registry or the factory when a client first calls that name.
  for (const auto& [name, path] : services) {
    write_file(folder / "services" / (std::string(name) + ".service"),
               std::string("[D-BUS Service]\nName=") + name + "\nExec=" + path->string() + "\n");
  }
  const fs::path home = folder / "home";
  // The bus is started with these variables, so the activated daemons keep their settings, data
  // and cache under the test's folder and not in the user's home.
  std::map<std::string, std::string> env = {
      {"HOME", home.string()},
      {"XDG_CONFIG_HOME", (home / ".config").string()},
      {"XDG_DATA_HOME", (home / ".local" / "share").string()},
      {"XDG_CACHE_HOME", (home / ".cache").string()},
      {"XDG_RUNTIME_DIR", (folder / "run").string()},
      {"GSETTINGS_BACKEND", "memory"},
  };
  KAVRO_ASSIGN_OR_RETURN(std::unique_ptr<PrivateSessionBus> bus,
                         PrivateSessionBus::start(folder / "bus", folder / "services", env));
  return std::unique_ptr<EdsBus>(new EdsBus(std::move(bus), std::move(env)));
}

std::vector<pid_t> EdsBus::daemons() const {
  // A process counts as this bus's daemon when one entry of its environment is exactly this text,
  // for example "HOME=/tmp/t/eds/home"; an entry such as "HOME=/tmp/t/eds/home2" does not match.
  const std::string mark = "HOME=" + env_.at("HOME");
  std::vector<pid_t> found;
  for (const auto& [pid, entry] : process_table()) {
    // Only processes whose command name starts with "evolution-" are looked at, and zombies ('Z')
    // are skipped.
    if (entry.comm.rfind("evolution-", 0) != 0 || entry.state == 'Z') continue;
    const std::string environ = read_proc_file(pid, "environ");
    // The environ file is a run of NUL-terminated entries; each entry is compared whole against
    // mark, and the loop stops once no further NUL is found.
    for (size_t at = 0; at < environ.size();) {
      const size_t end = environ.find('\0', at);
      if (environ.compare(at, end - at, mark) == 0) found.push_back(pid);
      if (end == std::string::npos) break;
      at = end + 1;
    }
  }
  return found;
}

}  // namespace kavro::testing
