// testing/apache_dav.cpp
#include "testing/apache_dav.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "base/encoding.h"
#include "base/hashing.h"
#include "base/process.h"
#include "testing/loopback_ports.h"
#include "testing/test_ca.h"

namespace kavro::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kModules[] = {"mpm_prefork", "authn_core",    "authn_file",  "authz_core",
                                    "authz_user",  "auth_basic",    "auth_digest", "dav",
                                    "dav_fs",      "socache_shmcb", "ssl"};

}  // namespace

std::string apache2_program() {
  if (fs::exists("/usr/sbin/apache2")) return "/usr/sbin/apache2";
  return "apache2";
}

Result<std::unique_ptr<ApacheDav>> ApacheDav::start() {
  std::unique_ptr<ApacheDav> server(new ApacheDav());
  const fs::path root = server->dir_.path();
  const bool as_root = ::geteuid() == 0;
  fs::create_directories(root / "www" / "basic");
  fs::create_directories(root / "www" / "digest");
  fs::create_directories(root / "lock");
  fs::create_directories(root / "run");

  // {SHA} user file and the Digest line user:realm:md5(user:realm:password).
  write_file(root / "basic.passwd",
             std::string(kUser) + ":{SHA}" + base64_encode(sha1(kPassword)) + "\n");
  const std::string realm = "kavro-digest";
  write_file(root / "digest.passwd",
             std::string(kUser) + ":" + realm + ":" +
                 md5_hex(std::string(kUser) + ":" + realm + ":" + kPassword) + "\n");
  // The https certificate comes from a throwaway CA that clients trust
  // through ca_file(); no certificate check is turned off.
  KAVRO_ASSIGN_OR_RETURN(TestCa ca, TestCa::create());
  KAVRO_ASSIGN_OR_RETURN(TestCertificate leaf, ca.issue({"127.0.0.1", "localhost"}));
  write_file(root / "cert.pem", leaf.certificate_pem);
  write_file(root / "key.pem", leaf.private_key_pem);
  KAVRO_RETURN_IF_ERROR(ca.write_ca_file(root / "ca.pem"));

  server->http_port_ = free_loopback_port();
  server->https_port_ = free_loopback_port();
  std::string conf;
  for (const char* module : kModules) {
    conf += std::string("LoadModule ") + module + "_module /usr/lib/apache2/modules/mod_" + module +
            ".so\n";
  }
  const std::string r = root.string();
  conf += "ServerName 127.0.0.1\n";
  conf += "ServerRoot " + r + "\n";
  conf += "Listen 127.0.0.1:" + std::to_string(server->http_port_) + "\n";
  conf += "Listen 127.0.0.1:" + std::to_string(server->https_port_) + "\n";
  conf += "PidFile " + r + "/run/httpd.pid\n";
  conf += "Mutex file:" + r + "/run default\n";
  conf += "DefaultRuntimeDir " + r + "/run\n";
  conf += "ErrorLog " + r + "/error.log\n";
  conf += "LogFormat \"%{local}p %m %U %>s [%{Authorization}i]\" dav\n";
  conf += "CustomLog " + r + "/access.log dav\n";
  conf += "DocumentRoot " + r + "/www\n";
  conf += "DavLockDB " + r + "/lock/DavLock\n";
  conf += "SSLSessionCache none\n";
  if (as_root) conf += "User www-data\nGroup www-data\n";
  conf += "<Directory />\n  Require all denied\n</Directory>\n";
  conf += "<Directory " + r +
          "/www/basic>\n  Dav On\n  AuthType Basic\n  AuthName \"kavro\"\n"
          "  AuthBasicProvider file\n  AuthUserFile " +
          r +
          "/basic.passwd\n"
          "  Require valid-user\n</Directory>\n";
  conf += "<Directory " + r + "/www/digest>\n  Dav On\n  AuthType Digest\n  AuthName \"" + realm +
          "\"\n  AuthDigestProvider file\n  AuthUserFile " + r +
          "/digest.passwd\n"
          "  AuthDigestDomain /digest/\n  Require valid-user\n</Directory>\n";
  conf += "<VirtualHost 127.0.0.1:" + std::to_string(server->https_port_) +
          ">\n"
          "  SSLEngine on\n  SSLCertificateFile " +
          r +
          "/cert.pem\n"
          "  SSLCertificateKeyFile " +
          r + "/key.pem\n</VirtualHost>\n";
  write_file(root / "httpd.conf", conf);

  if (as_root) {
    // www-data must reach and own what it serves.
    fs::permissions(root, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
    if (const passwd* pw = ::getpwnam("www-data")) {
      for (const char* sub : {"www", "www/basic", "www/digest", "lock"}) {
        if (::chown((root / sub).c_str(), pw->pw_uid, pw->pw_gid) != 0) {
          return Error(std::string("cannot hand ") + sub + " to www-data");
        }
      }
    }
    fs::permissions(root / "basic.passwd", fs::perms::others_read, fs::perm_options::add);
    fs::permissions(root / "digest.passwd", fs::perms::others_read, fs::perm_options::add);
  }

  ProcessOptions run;
  run.argv = {apache2_program(), "-f", (root / "httpd.conf").string(), "-X"};
  run.stdout_mode = Stdio::kNull;
  run.stderr_mode = Stdio::kCapture;
  KAVRO_ASSIGN_OR_RETURN(ChildProcess child, ChildProcess::spawn(run));
  server->child_ = std::make_unique<ChildProcess>(std::move(child));
  KAVRO_RETURN_IF_ERROR(wait_until_listening(
      *server->child_, {server->http_port_, server->https_port_}, "apache2", root / "error.log"));
  return server;
}

ApacheDav::~ApacheDav() {
  if (child_) {
    (void)child_->signal(SIGTERM);
    Result<std::optional<ExitStatus>> ended = child_->wait_for(std::chrono::seconds(5));
    if (!ended.ok() || !ended->has_value()) (void)child_->kill();
  }
}

std::string ApacheDav::http_url() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
std::string ApacheDav::https_url() const {
  return "https://127.0.0.1:" + std::to_string(https_port_);
}
fs::path ApacheDav::folder(const std::string& location) const {
  return dir_.path() / "www" / location;
}
fs::path ApacheDav::ca_file() const { return dir_.path() / "ca.pem"; }
std::string ApacheDav::access_log() const { return read_file(dir_.path() / "access.log"); }

}  // namespace kavro::testing
