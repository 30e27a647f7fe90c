// testing/nginx_dav.h
// A private nginx with its WebDAV modules (the built-in dav module and
// dav-ext for PROPFIND) for tests, on 127.0.0.1 under a temporary folder:
// "/dav/" with Basic authentication ({SHA} user file) over http, and the same
// over https with a server certificate from a throwaway test CA (see
// loopback_dav_server.h). The DAV
// settings are nginx's defaults (no create_full_put_path: a PUT or MKCOL
// needs its parent folder). One process (`master_process off`), stopped with
// the object; started as root it runs as www-data (through setpriv), which
// then owns the temporary folder. Each request is logged as
// "<port> <method> <request URI> <status> [<Authorization or ->] <bytes received>"
// to access_log(), the bytes counting the request line, headers and body.
// Used by one test thread; requests may come from any thread.
#pragma once

#include <csignal>
#include <filesystem>
#include <memory>
#include <string>

#include "base/status.h"
#include "testing/loopback_dav_server.h"

namespace kavro::testing {

class NginxDav : public LoopbackDavServer {
 public:
  // Fails with a readable reason (nginx's error log) when it does not come
  // up. Needs /usr/sbin/nginx (or nginx on PATH) and the dav-ext module.
  // `dav_methods` is what the dav module serves (its dav_methods line); a
  // method left out is answered 405, as on a share set up without it.
  static Result<std::unique_ptr<NginxDav>> start(
      const std::string& dav_methods = "PUT DELETE MKCOL COPY MOVE");

  // The folder served as "/dav/".
  std::filesystem::path folder() const;

 private:
  // SIGQUIT lets the requests under way finish.
  NginxDav() : LoopbackDavServer(SIGQUIT) {}
};

// The nginx program: /usr/sbin/nginx when present, else the one on PATH.
std::string nginx_program();
// Where Debian keeps nginx's dynamic modules.
inline constexpr char kNginxDavExtModule[] = "/usr/lib/nginx/modules/ngx_http_dav_ext_module.so";

}  // namespace kavro::testing
