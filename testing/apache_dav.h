// testing/apache_dav.h
// A private Apache httpd with mod_dav for tests, on 127.0.0.1 under a
// temporary folder: "/basic/" (Basic, a {SHA} user file) and "/digest/"
// (Digest, MD5, qop auth) over http, and the same over https with a server
// certificate from a throwaway test CA (ca_file()): see
// loopback_dav_server.h. mod_dir is loaded, as in Debian's default set-up.
// Runs in the foreground as a single process (`apache2 -X`), is stopped with
// the object, and logs each request as
// "<port> <method> <path> <status> [<Authorization header or ->]" to
// access_log(). When started as root Apache serves as www-data, which then
// owns the served folders.
// Used by one test thread; requests may come from any thread.
#pragma once

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

#include "base/status.h"
#include "testing/loopback_dav_server.h"

namespace kavro::testing {

class ApacheDav : public LoopbackDavServer {
 public:
  // Fails with a readable reason (the server's error log) when httpd does not
  // come up. Needs the program apache2 (from /usr/sbin).
  static Result<std::unique_ptr<ApacheDav>> start();

  // The served folder of a location ("basic" or "digest").
  std::filesystem::path folder(const std::string& location) const;

 private:
  ApacheDav() : LoopbackDavServer(SIGTERM) {}
};

// The apache2 program: /usr/sbin/apache2 when present (it is not on a user's
// PATH), else the one on PATH.
std::string apache2_program();

}  // namespace kavro::testing
