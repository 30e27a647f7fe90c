// testing/loopback_dav_server.h
// What the private WebDAV servers of the tests (Apache, nginx, lighttpd)
// share: a temporary folder with a {SHA} user file ("basic.passwd") and an
// htdigest user file ("digest.passwd", realm kDigestRealm) for one user, a
// server certificate from a throwaway test CA ("cert.pem", "key.pem"; the CA
// in "ca.pem"), an http and an https port on 127.0.0.1, the server as one
// child program that must listen on both, stopped with the object, and its
// access log ("access.log"). Used by one test thread.
#pragma once

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/child_process.h"
#include "base/status.h"
#include "testing/temp_dir.h"

namespace kavro::testing {

class LoopbackDavServer {
 public:
  static constexpr char kUser[] = "kavro";
  static constexpr char kPassword[] = "s3cret pass";
  static constexpr char kDigestRealm[] = "kavro-digest";

  ~LoopbackDavServer();
  LoopbackDavServer(const LoopbackDavServer&) = delete;
  LoopbackDavServer& operator=(const LoopbackDavServer&) = delete;

  // "http://127.0.0.1:<port>" / "https://127.0.0.1:<port>".
  std::string http_url() const;
  std::string https_url() const;
  uint16_t http_port() const { return http_port_; }
  uint16_t https_port() const { return https_port_; }
  // The test CA that signed the https certificate (PEM), for ClientOptions.
  std::filesystem::path ca_file() const;
  std::string access_log() const;

 protected:
  // `stop_signal` asks the server to end; SIGKILL follows after 5 s.
  explicit LoopbackDavServer(int stop_signal) : stop_signal_(stop_signal) {}

  // Writes the user file and the certificates into root() and picks the ports.
  Status prepare();
  // Started as root, a server that runs as the user who starts it runs as
  // www-data instead (through setpriv), which then owns root(): it writes
  // what clients send.
  Status drop_root(ProcessOptions& run) const;
  // Starts the server (its output is dropped, its standard error kept) and
  // waits until both ports accept; fails with "<name> ..." and the error log.
  Status launch(ProcessOptions run, const std::string& name,
                const std::filesystem::path& error_log);

  std::filesystem::path root() const { return dir_.path(); }

 private:
  int stop_signal_;
  TempDir dir_;
  uint16_t http_port_ = 0;
  uint16_t https_port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

}  // namespace kavro::testing
