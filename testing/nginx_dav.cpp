// testing/nginx_dav.cpp
#include "testing/nginx_dav.h"

#include <signal.h>

#include "base/process.h"

namespace kavro::testing {
namespace fs = std::filesystem;

// Prefers the Debian location, else the bare name for a PATH lookup.
std::string nginx_program() {
  if (fs::exists("/usr/sbin/nginx")) return "/usr/sbin/nginx";
  return "nginx";
}

Result<std::unique_ptr<NginxDav>> NginxDav::start(const std::string& dav_methods) {
  // The constructor is private, hence new; prepare() must run first because the config uses its
  // ports and files.
  std::unique_ptr<NginxDav> server(new NginxDav());
  KAVRO_RETURN_IF_ERROR(server->prepare());
  const fs::path root = server->root();
  fs::create_directories(root / "www" / "dav");
  // temp holds the five *_temp_path folders set below, so nginx writes request bodies and buffers
  // inside root.
  fs::create_directories(root / "temp");

  const std::string r = root.string();
  const std::string http = std::to_string(server->http_port());
  const std::string https = std::to_string(server->https_port());
  // The DAV lines are what nginx's documentation shows for a WebDAV share;
  // everything else of dav stays at its default.
  std::string conf;
  conf += std::string("load_module ") + kNginxDavExtModule + ";\n";
  // One foreground process with no master, so the child is the server itself and SIGQUIT reaches
  // it.
  conf += "daemon off;\nmaster_process off;\n";
  // The pid file goes into root instead of nginx's built-in location.
  conf += "pid " + r + "/nginx.pid;\n";
  conf += "error_log " + r + "/error.log;\n";
  conf += "events { worker_connections 256; }\n";
  conf += "http {\n";
  conf +=
      "  log_format dav '$server_port $request_method $request_uri $status "
      "[$http_authorization] $request_length';\n";
  conf += "  access_log " + r + "/access.log dav;\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"}) {
    conf += std::string("  ") + temp + "_temp_path " + r + "/temp/" + temp + ";\n";
  }
  conf += "  server {\n";
  conf += "    listen 127.0.0.1:" + http + ";\n";
  // One server block listens on both ports, with TLS only on the https one.
  conf += "    listen 127.0.0.1:" + https + " ssl;\n";
  conf += "    ssl_certificate " + r + "/cert.pem;\n";
  conf += "    ssl_certificate_key " + r + "/key.pem;\n";
  conf += "    root " + r + "/www;\n";
  conf += "    location /dav/ {\n";
  // A method the caller leaves out is answered 405.
  conf += "      dav_methods " + dav_methods + ";\n";
  conf += "      dav_ext_methods PROPFIND OPTIONS;\n";
  conf += "      auth_basic \"kavro\";\n";
  // Basic authentication against the {SHA} file prepare() wrote.
  conf += "      auth_basic_user_file " + r + "/basic.passwd;\n";
  conf += "    }\n  }\n}\n";
  write_file(root / "nginx.conf", conf);

  ProcessOptions run;
  // -p sets the prefix to root; -e sends early start-up errors to the same error.log that launch()
  // reports.
  run.argv = {nginx_program(), "-p", r, "-c", r + "/nginx.conf", "-e", r + "/error.log"};
  // Not as root: the server writes what clients send.
  KAVRO_RETURN_IF_ERROR(server->drop_root(run));
  KAVRO_RETURN_IF_ERROR(server->launch(std::move(run), "nginx", root / "error.log"));
  return server;
}

std::filesystem::path NginxDav::folder() const { return root() / "www" / "dav"; }

}  // namespace kavro::testing
