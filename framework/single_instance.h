// framework/single_instance.h
// One running instance per user: the first launch holds a lock file and
// listens on a Unix socket in the runtime folder; a later launch finds the lock
// taken, tells the first one (its arguments and working folder) over the
// socket, waits for the acknowledgement and is told to end.
//
//   auto instance = SingleInstance::acquire(dir, "com.kavro.tolvimark", args, cwd,
//                                           [&](auto args, auto cwd) { show_main(); });
//   if (instance.ok() && *instance == nullptr) return 0;   // a second launch
//
// The callback runs on the listener's own thread, once per later launch. The
// destructor stops the listener and removes the socket; the lock goes with the
// process.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"

namespace kavro::framework {

class SingleInstance {
 public:
  using LaunchFn = std::function<void(std::vector<std::string> args, std::string cwd)>;

  // The primary instance's listener, or null when another instance runs and
  // has been told about this launch. Fails when the folder is unusable or the
  // running instance does not answer.
  static Result<std::unique_ptr<SingleInstance>> acquire(const std::filesystem::path& runtime_dir,
                                                         const std::string& name,
                                                         const std::vector<std::string>& args,
                                                         const std::string& cwd,
                                                         LaunchFn on_launch);

  // $XDG_RUNTIME_DIR, else a private folder /tmp/kavro-<uid> (created 0700,
  // and refused when another user owns it).
  static Result<std::filesystem::path> default_runtime_dir();

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

 private:
  SingleInstance(int lock_fd, int listen_fd, std::filesystem::path socket_path, LaunchFn fn);
  void serve();

  int lock_fd_;
  int listen_fd_;
  std::filesystem::path socket_path_;
  LaunchFn on_launch_;
  std::thread thread_;
};

}  // namespace kavro::framework
