// testing/nginx_dav.cpp
#include "testing/nginx_dav.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>

#include "base/encoding.h"
#include "base/hashing.h"
#include "testing/loopback_ports.h"
#include "testing/test_ca.h"

namespace kavro::testing {
namespace {

namespace fs = std::filesystem;

// Hands the folder and everything in it to the user.
Status hand_over(const fs::path& root, const passwd& user) {
  if (::chown(root.c_str(), user.pw_uid, user.pw_gid) != 0) {
    return Error("cannot hand " + root.string() + " to " + user.pw_name);
  }
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (::lchown(entry.path().c_str(), user.pw_uid, user.pw_gid) != 0) {
      return Error("cannot hand " + entry.path().string() + " to " + user.pw_name);
    }
  }
  return Status::Ok();
}

}  // namespace

std::string nginx_program() {
  if (fs::exists("/usr/sbin/nginx")) return "/usr/sbin/nginx";
  return "nginx";
}

Result<std::unique_ptr<NginxDav>> NginxDav::start() {
  std::unique_ptr<NginxDav> server(new NginxDav());
  const fs::path root = server->dir_.path();
  fs::create_directories(root / "www" / "dav");
  fs::create_directories(root / "temp");

  write_file(root / "basic.passwd",
             std::string(kUser) + ":{SHA}" + base64_encode(sha1(kPassword)) + "\n");
  KAVRO_ASSIGN_OR_RETURN(TestCa ca, TestCa::create());
  KAVRO_ASSIGN_OR_RETURN(TestCertificate leaf, ca.issue({"127.0.0.1", "localhost"}));
  write_file(root / "cert.pem", leaf.certificate_pem);
  write_file(root / "key.pem", leaf.private_key_pem);
  KAVRO_RETURN_IF_ERROR(ca.write_ca_file(root / "ca.pem"));

  server->http_port_ = free_loopback_port();
  server->https_port_ = free_loopback_port();
  const std::string r = root.string();
  const std::string http = std::to_string(server->http_port_);
  const std::string https = std::to_string(server->https_port_);
  // The DAV lines are what nginx's documentation shows for a WebDAV share;
  // everything else of dav stays at its default.
  std::string conf;
  conf += std::string("load_module ") + kNginxDavExtModule + ";\n";
  conf += "daemon off;\nmaster_process off;\n";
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
  conf += "    listen 127.0.0.1:" + https + " ssl;\n";
  conf += "    ssl_certificate " + r + "/cert.pem;\n";
  conf += "    ssl_certificate_key " + r + "/key.pem;\n";
  conf += "    root " + r + "/www;\n";
  conf += "    location /dav/ {\n";
  conf += "      dav_methods PUT DELETE MKCOL COPY MOVE;\n";
  conf += "      dav_ext_methods PROPFIND OPTIONS;\n";
  conf += "      auth_basic \"kavro\";\n";
  conf += "      auth_basic_user_file " + r + "/basic.passwd;\n";
  conf += "    }\n  }\n}\n";
  write_file(root / "nginx.conf", conf);

  ProcessOptions run;
  run.argv = {nginx_program(), "-p", r, "-c", r + "/nginx.conf", "-e", r + "/error.log"};
  if (::geteuid() == 0) {
    // Not as root: the server writes what clients send.
    const passwd* user = ::getpwnam("www-data");
    if (user == nullptr) return Error("nginx-dav: no user www-data to run nginx as");
    KAVRO_RETURN_IF_ERROR(hand_over(root, *user));
    run.argv.insert(run.argv.begin(),
                    {"setpriv", "--reuid=www-data", "--regid=www-data", "--clear-groups", "--"});
  }
  run.stdout_mode = Stdio::kNull;
  run.stderr_mode = Stdio::kCapture;
  KAVRO_ASSIGN_OR_RETURN(ChildProcess child, ChildProcess::spawn(run));
  server->child_ = std::make_unique<ChildProcess>(std::move(child));
  KAVRO_RETURN_IF_ERROR(wait_until_listening(
      *server->child_, {server->http_port_, server->https_port_}, "nginx", root / "error.log"));
  return server;
}

NginxDav::~NginxDav() {
  if (child_) {
    // SIGQUIT lets the requests under way finish; SIGKILL after 5 s.
    (void)child_->signal(SIGQUIT);
    Result<std::optional<ExitStatus>> ended = child_->wait_for(std::chrono::seconds(5));
    if (!ended.ok() || !ended->has_value()) (void)child_->kill();
  }
}

std::string NginxDav::http_url() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
std::string NginxDav::https_url() const {
  return "https://127.0.0.1:" + std::to_string(https_port_);
}
std::filesystem::path NginxDav::folder() const { return dir_.path() / "www" / "dav"; }
std::filesystem::path NginxDav::ca_file() const { return dir_.path() / "ca.pem"; }
std::string NginxDav::access_log() const { return read_file(dir_.path() / "access.log"); }

}  // namespace kavro::testing
