// testing/apache_dav.h
// A private Apache httpd with mod_dav for tests, on 127.0.0.1 under a
// temporary folder: "/basic/" (Basic, a {SHA} user file) and "/digest/"
// (Digest, MD5, qop auth) over http, and the same over https with a server
// certificate from a throwaway test CA (ca_file()). Runs in the foreground as a single process
// (`apache2 -X`), is stopped with the object, and logs each request as
// "<port> <method> <path> <status> [<Authorization header or ->]" to
// access_log(). When started as root Apache serves as
// www-data, which then owns the served folders.
// Used by one test thread; requests may come from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>

#include "base/child_process.h"
#include "base/status.h"
#include "testing/temp_dir.h"

namespace kavro::testing {

class ApacheDav {
 public:
  static constexpr char kUser[] = "kavro";
  static constexpr char kPassword[] = "s3cret pass";

  // Fails with a readable reason (the server's error log) when httpd does not
  // come up. Needs the program apache2 (from /usr/sbin).
  static Result<std::unique_ptr<ApacheDav>> start();
  ~ApacheDav();

  // "http://127.0.0.1:<port>" / "https://127.0.0.1:<port>".
  std::string http_url() const;
  std::string https_url() const;
  uint16_t http_port() const { return http_port_; }
  // The served folder of a location ("basic" or "digest").
  std::filesystem::path folder(const std::string& location) const;
  // The test CA that signed the https certificate (PEM), for ClientOptions.
  std::filesystem::path ca_file() const;
  std::string access_log() const;

 private:
  ApacheDav() = default;
  TempDir dir_;
  uint16_t http_port_ = 0;
  uint16_t https_port_ = 0;
  std::unique_ptr<ChildProcess> child_;
};

// The apache2 program: /usr/sbin/apache2 when present (it is not on a user's
// PATH), else the one on PATH.
std::string apache2_program();

}  // namespace kavro::testing
