// testing/lighttpd_dav.h
// A private lighttpd with mod_webdav for tests, on 127.0.0.1 under a
// temporary folder: "/dav/" with Digest authentication (mod_auth, MD5 unless
// told another algorithm, qop auth, an htdigest user file) over http, and the same over https
// (mod_openssl) with a server certificate from a throwaway test CA (see
// loopback_dav_server.h), where lighttpd speaks HTTP/2 as it does by
// default. Everything else stays at lighttpd's defaults. One process in the
// foreground (`lighttpd -D`), stopped with the object; started as root it
// runs as www-data (through setpriv), which then owns the temporary folder.
// Each request is logged as
// "<port> <method> <path> <status> <protocol> [<Authorization or ->] <bytes received>"
// to access_log() (lighttpd writes its log about once a second).
// Used by one test thread; requests may come from any thread.
#pragma once

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"
#include "testing/loopback_dav_server.h"

namespace kavro::testing {

class LighttpdDav : public LoopbackDavServer {
 public:
  // Fails with a readable reason (lighttpd's error log) when it does not
  // come up. Needs /usr/sbin/lighttpd (or lighttpd on PATH) with its
  // mod_webdav and mod_openssl. `digest_algorithm` is mod_auth's "algorithm"
  // setting ("MD5", "SHA-256", "SHA-256|MD5"); empty leaves lighttpd's
  // default (MD5). Where it names SHA-256 the user file also holds the
  // user's SHA-256 line, so a client that answers SHA-256 signs in.
  static Result<std::unique_ptr<LighttpdDav>> start(std::string_view digest_algorithm = {});

  // The folder served as "/dav/".
  std::filesystem::path folder() const;

 private:
  LighttpdDav() : LoopbackDavServer(SIGTERM) {}
};

// The lighttpd program: /usr/sbin/lighttpd when present, else the one on PATH.
std::string lighttpd_program();
// Where Debian keeps lighttpd's modules; mod_webdav and mod_openssl come in
// packages of their own (lighttpd-mod-webdav, lighttpd-mod-openssl).
inline constexpr char kLighttpdModules[] = "/usr/lib/lighttpd";

}  // namespace kavro::testing
