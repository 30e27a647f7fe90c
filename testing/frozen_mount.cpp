// testing/frozen_mount.cpp
#include "testing/frozen_mount.h"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "base/process.h"

namespace kavro::testing {
namespace fs = std::filesystem;

namespace {

// Administration programs live in sbin, which a user's PATH may leave out.
std::optional<fs::path> find_admin_program(std::string_view name) {
  if (std::optional<fs::path> found = find_program(name)) return found;
  Result<fs::path> found = find_in_search_path(name, "/usr/local/sbin:/usr/sbin:/sbin");
  if (!found.ok()) return std::nullopt;
  return *found;
}

// Whether the effective capabilities hold CAP_SYS_ADMIN, which mounting and
// freezing take (a container's root may lack it).
bool may_administer_mounts() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("CapEff:", 0) != 0) continue;
    const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
    constexpr int kCapSysAdmin = 21;
    return (caps >> kCapSysAdmin) & 1;
  }
  return false;
}

Status run_admin(std::vector<std::string> argv) {
  std::optional<fs::path> program = find_admin_program(argv[0]);
  if (!program) return Error(argv[0] + " is not installed");
  const std::string name = argv[0];
  argv[0] = program->string();
  ProcessOptions o;
  o.argv = std::move(argv);
  o.stdout_mode = Stdio::kCapture;
  o.stderr_mode = Stdio::kCapture;
  KAVRO_ASSIGN_OR_RETURN(ProcessOutput out, run_process(o));
  if (!out.status.success()) {
    return Error(name + " " + out.status.describe() + ": " + stderr_tail(out.stderr_text));
  }
  return Status::Ok();
}

}  // namespace

std::optional<std::string> freezable_mount_unavailable() {
  if (::geteuid() != 0) {
    return "mounting an image takes root (the tests run as uid " + std::to_string(::geteuid()) +
           ")";
  }
  if (!may_administer_mounts()) return "the tests' root lacks CAP_SYS_ADMIN";
  if (!fs::exists("/dev/loop-control")) return "there are no loop devices (/dev/loop-control)";
  for (const char* name : {"mkfs.ext4", "mount", "umount", "fsfreeze", "setsid", "tail"}) {
    if (!find_admin_program(name)) {
      return std::string(name) + " is not installed (install the packages in scripts/packages.txt)";
    }
  }
  return std::nullopt;
}

Result<std::unique_ptr<FrozenMount>> FrozenMount::make(const fs::path& image,
                                                       const fs::path& mount_point) {
  auto mount = std::unique_ptr<FrozenMount>(new FrozenMount(image, mount_point));
  std::error_code ec;
  fs::create_directories(mount_point, ec);
  if (ec) return Error("create " + mount_point.string() + ": " + ec.message());
  {
    std::ofstream(image, std::ios::binary | std::ios::trunc).close();
    fs::resize_file(image, 256 << 20, ec);  // sparse
    if (ec) return Error("make " + image.string() + ": " + ec.message());
  }
  KAVRO_RETURN_IF_ERROR(run_admin({"mkfs.ext4", "-q", "-F", image.string()}));
  KAVRO_RETURN_IF_ERROR(run_admin({"mount", "-o", "loop", image.string(), mount_point.string()}));
  mount->mounted_ = true;
  // The guard waits for this program's end, then thaws and unmounts. In a
  // session of its own, so that whatever ends this program's group (a test
  // runner's kill) leaves it be; it outlives this program on purpose.
  const std::optional<fs::path> fsfreeze = find_admin_program("fsfreeze");
  const std::optional<fs::path> umount = find_admin_program("umount");
  ProcessOptions o;
  o.argv = {"setsid",
            "sh",
            "-c",
            "tail --pid=\"$0\" -f /dev/null; \"$1\" -u \"$3\"; \"$2\" -l \"$3\"; rm -f \"$4\"",
            std::to_string(::getpid()),
            fsfreeze->string(),
            umount->string(),
            mount_point.string(),
            image.string()};
  o.parent_death_signal = 0;
  o.stdout_mode = Stdio::kNull;
  o.stderr_mode = Stdio::kNull;
  KAVRO_ASSIGN_OR_RETURN(ChildProcess guard, ChildProcess::spawn(o));
  mount->guard_ = std::make_unique<ChildProcess>(std::move(guard));
  return mount;
}

Status FrozenMount::freeze() {
  KAVRO_RETURN_IF_ERROR(run_admin({"fsfreeze", "-f", mount_point_.string()}));
  frozen_ = true;
  return Status::Ok();
}

Status FrozenMount::thaw() {
  frozen_ = false;
  return run_admin({"fsfreeze", "-u", mount_point_.string()});
}

FrozenMount::~FrozenMount() {
  if (mounted_) {
    (void)thaw();  // also after a freeze that reported a failure
    (void)run_admin({"umount", "-l", mount_point_.string()});
  }
  if (guard_) {
    // The guard's shell leads its session's group: its tail goes with it.
    ::kill(-guard_->pid(), SIGKILL);
    guard_.reset();
  }
  std::error_code ec;
  fs::remove(image_, ec);
}

}  // namespace kavro::testing
