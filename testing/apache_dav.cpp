// testing/apache_dav.cpp
#include "testing/apache_dav.h"

#include <pwd.h>
#include <signal.h>
#include <unistd.h>

#include "base/process.h"

namespace kavro::testing {
namespace {

namespace fs = std::filesystem;

// mod_dir as Debian enables it by default: it answers a request for a folder
// named without its final '/' with a redirect to the name with it.
constexpr const char* kModules[] = {"mpm_prefork", "authn_core", "authn_file",    "authz_core",
                                    "authz_user",  "auth_basic", "auth_digest",   "dav",
                                    "dav_fs",      "dir",        "socache_shmcb", "ssl"};

}  // namespace

std::string apache2_program() {
  if (fs::exists("/usr/sbin/apache2")) return "/usr/sbin/apache2";
  return "apache2";
}

Result<std::unique_ptr<ApacheDav>> ApacheDav::start() {
  std::unique_ptr<ApacheDav> server(new ApacheDav());
  KAVRO_RETURN_IF_ERROR(server->prepare());
  const fs::path root = server->root();
  const bool as_root = ::geteuid() == 0;
  fs::create_directories(root / "www" / "basic");
  fs::create_directories(root / "www" / "digest");
  fs::create_directories(root / "lock");
  fs::create_directories(root / "run");

  const std::string realm = kDigestRealm;
  std::string conf;
  for (const char* module : kModules) {
    conf += std::string("LoadModule ") + module + "_module /usr/lib/apache2/modules/mod_" + module +
            ".so\n";
  }
  const std::string r = root.string();
  conf += "ServerName 127.0.0.1\n";
  conf += "ServerRoot " + r + "\n";
  conf += "Listen 127.0.0.1:" + std::to_string(server->http_port()) + "\n";
  conf += "Listen 127.0.0.1:" + std::to_string(server->https_port()) + "\n";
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
  conf += "<VirtualHost 127.0.0.1:" + std::to_string(server->https_port()) +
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
  KAVRO_RETURN_IF_ERROR(server->launch(std::move(run), "apache2", root / "error.log"));
  return server;
}

fs::path ApacheDav::folder(const std::string& location) const { return root() / "www" / location; }

}  // namespace kavro::testing
