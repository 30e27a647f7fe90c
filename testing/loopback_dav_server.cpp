// testing/loopback_dav_server.cpp
#include "testing/loopback_dav_server.h"

#include <pwd.h>
#include <unistd.h>

#include <chrono>

#include "base/encoding.h"
#include "base/hashing.h"
#include "testing/loopback_ports.h"
#include "testing/test_ca.h"

namespace kavro::testing {

namespace fs = std::filesystem;

// A child exists only once launch() has spawned it; a server that failed earlier has nothing to
// stop. Waits up to 5 s after the stop signal, then kills when the wait fails or the child is
// still running.
LoopbackDavServer::~LoopbackDavServer() {
  if (child_) {
    (void)child_->signal(stop_signal_);
    Result<std::optional<ExitStatus>> ended = child_->wait_for(std::chrono::seconds(5));
    if (!ended.ok() || !ended->has_value()) (void)child_->kill();
  }
}

Status LoopbackDavServer::prepare() {
  const fs::path root = dir_.path();
  // The {SHA} form holds the base64 of the raw SHA-1 digest of the password, not its hex.
  write_file(root / "basic.passwd",
             std::string(kUser) + ":{SHA}" + base64_encode(sha1(kPassword)) + "\n");
  // user:realm:md5(user:realm:password), as htdigest writes it.
  write_file(root / "digest.passwd",
             std::string(kUser) + ":" + kDigestRealm + ":" +
                 md5_hex(std::string(kUser) + ":" + kDigestRealm + ":" + kPassword) + "\n");
  // The https certificate comes from a throwaway CA that clients trust
  // through ca_file(); no certificate check is turned off.
  KAVRO_ASSIGN_OR_RETURN(TestCa ca, TestCa::create());
  KAVRO_ASSIGN_OR_RETURN(TestCertificate leaf, ca.issue({"127.0.0.1", "localhost"}));
  write_file(root / "cert.pem", leaf.certificate_pem);
  write_file(root / "key.pem", leaf.private_key_pem);
  // The CA written here is the file ca_file() returns.
  KAVRO_RETURN_IF_ERROR(ca.write_ca_file(root / "ca.pem"));
  http_port_ = free_loopback_port();
  https_port_ = free_loopback_port();
  return Status::Ok();
}

Status LoopbackDavServer::drop_root(ProcessOptions& run) const {
  // Not root: nothing changes and the server runs as the caller.
  if (::geteuid() != 0) return Status::Ok();
  const passwd* user = ::getpwnam("www-data");
  if (user == nullptr) return Error("no user www-data to run the server as");
  const fs::path root = dir_.path();
  if (::chown(root.c_str(), user->pw_uid, user->pw_gid) != 0) {
    return Error("cannot hand " + root.string() + " to www-data");
  }
  // lchown changes symbolic links themselves instead of what they point to.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (::lchown(entry.path().c_str(), user->pw_uid, user->pw_gid) != 0) {
      return Error("cannot hand " + entry.path().string() + " to www-data");
    }
  }
  // argv becomes "setpriv ... -- <server> <args>"; the "--" stops setpriv from taking the server's
  // own flags as its options.
  run.argv.insert(run.argv.begin(),
                  {"setpriv", "--reuid=www-data", "--regid=www-data", "--clear-groups", "--"});
  return Status::Ok();
}

Status LoopbackDavServer::launch(ProcessOptions run, const std::string& name,
                                 const fs::path& error_log) {
  // Standard error is kept so wait_until_listening can include it when the server ends early.
  run.stdout_mode = Stdio::kNull;
  run.stderr_mode = Stdio::kCapture;
  KAVRO_ASSIGN_OR_RETURN(ChildProcess child, ChildProcess::spawn(run));
  // child_ is set before waiting, so a server that never listens is still stopped by the
  // destructor.
  child_ = std::make_unique<ChildProcess>(std::move(child));
  return wait_until_listening(*child_, {http_port_, https_port_}, name, error_log);
}

std::string LoopbackDavServer::http_url() const {
  return "http://127.0.0.1:" + std::to_string(http_port_);
}
std::string LoopbackDavServer::https_url() const {
  return "https://127.0.0.1:" + std::to_string(https_port_);
}
fs::path LoopbackDavServer::ca_file() const { return dir_.path() / "ca.pem"; }
// Read whole on each call, from the file the server writes.
std::string LoopbackDavServer::access_log() const { return read_file(dir_.path() / "access.log"); }

}  // namespace kavro::testing
