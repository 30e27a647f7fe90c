// testing/lighttpd_dav.cpp
#include "testing/lighttpd_dav.h"

#include <signal.h>

#include "base/hashing.h"
#include "base/process.h"

namespace kavro::testing {
namespace fs = std::filesystem;

// Prefers the Debian location, which an ordinary user's PATH often lacks; otherwise the bare name
// is returned, to be looked up on PATH when the program is started.
std::string lighttpd_program() {
  if (fs::exists("/usr/sbin/lighttpd")) return "/usr/sbin/lighttpd";
  return "lighttpd";
}

Result<std::unique_ptr<LighttpdDav>> LighttpdDav::start(std::string_view digest_algorithm) {
  // Both modules are checked before anything is written, so a machine without the packages fails
  // with the package names rather than with a start-up error from lighttpd's log.
  for (const char* module : {"mod_webdav.so", "mod_openssl.so"}) {
    if (!fs::exists(fs::path(kLighttpdModules) / module)) {
      return Error(std::string("lighttpd-dav: ") + kLighttpdModules + "/" + module +
                   " is missing (lighttpd-mod-webdav, lighttpd-mod-openssl)");
    }
  }
  // The constructor is private, hence new rather than make_unique.
  std::unique_ptr<LighttpdDav> server(new LighttpdDav());
  // prepare() writes digest.passwd, the certificate files and picks both ports; it must come first
  // because the config below uses the ports and the SHA-256 branch appends to digest.passwd.
  KAVRO_RETURN_IF_ERROR(server->prepare());
  const fs::path root = server->root();
  fs::create_directories(root / "www" / "dav");
  fs::create_directories(root / "upload");

  const std::string r = root.string();
  const std::string http = std::to_string(server->http_port());
  const std::string https = std::to_string(server->https_port());
  // The WebDAV and Digest lines are what lighttpd's documentation shows for
  // a writable share behind a password; HTTP/2 is on by lighttpd's default.
  std::string conf;
  conf += "server.modules = (\"mod_auth\", \"mod_authn_file\", \"mod_webdav\", ";
  conf += "\"mod_openssl\", \"mod_accesslog\")\n";
  conf += "server.document-root = \"" + r + "/www\"\n";
  conf += "server.upload-dirs = (\"" + r + "/upload\")\n";
  conf += "server.errorlog = \"" + r + "/error.log\"\n";
  conf += "server.bind = \"127.0.0.1\"\n";
  // The main listener is the https port with TLS on; the $SERVER socket block below adds the http
  // port as a second listener with TLS off for that socket alone.
  conf += "server.port = " + https + "\n";
  conf += "ssl.engine = \"enable\"\n";
  conf += "ssl.pemfile = \"" + r + "/cert.pem\"\n";
  conf += "ssl.privkey = \"" + r + "/key.pem\"\n";
  conf += "$SERVER[\"socket\"] == \"127.0.0.1:" + http + "\" { ssl.engine = \"disable\" }\n";
  conf += "accesslog.filename = \"" + r + "/access.log\"\n";
  // Yields the header's log line: port, method, URL, status, protocol, the Authorization header in
  // brackets, bytes received.
  conf += "accesslog.format = \"%p %m %U %s %H [%{Authorization}i] %I\"\n";
  conf += "auth.backend = \"htdigest\"\n";
  conf += "auth.backend.htdigest.userfile = \"" + r + "/digest.passwd\"\n";
  // Only URLs under /dav/ get WebDAV and Digest authentication; anything else under www is served
  // plainly.
  conf += "$HTTP[\"url\"] =~ \"^/dav/\" {\n";
  conf += "  webdav.activate = \"enable\"\n";
  conf += "  webdav.is-readonly = \"disable\"\n";
  std::string algorithm;
  // Empty leaves the "algorithm" key out entirely; "SHA-256|MD5" adds `, "algorithm" =>
  // "SHA-256|MD5"` to the auth.require entry.
  if (!digest_algorithm.empty()) {
    algorithm = ", \"algorithm\" => \"" + std::string(digest_algorithm) + "\"";
  }
  conf += "  auth.require = (\"\" => (\"method\" => \"digest\", \"realm\" => \"" +
          std::string(kDigestRealm) + "\", \"require\" => \"valid-user\"" + algorithm + "))\n";
  conf += "}\n";
  // A substring test, so both "SHA-256" and "SHA-256|MD5" add the line while "MD5" alone does not;
  // the file is read and rewritten so the MD5 line from prepare() stays first.
  if (digest_algorithm.find("SHA-256") != std::string_view::npos) {
    // lighttpd takes a user's SHA-256 line beside the MD5 one that htdigest
    // writes (user:realm:hex of SHA-256 of "user:realm:password").
    write_file(root / "digest.passwd",
               read_file(root / "digest.passwd") + kUser + ":" + kDigestRealm + ":" +
                   sha256_hex(std::string(kUser) + ":" + kDigestRealm + ":" + kPassword) + "\n");
  }
  write_file(root / "lighttpd.conf", conf);

  ProcessOptions run;
  // -D keeps lighttpd in the foreground, so the child process is the server itself and the stop
  // signal reaches it.
  run.argv = {lighttpd_program(), "-D", "-f", r + "/lighttpd.conf"};
  // Runs after every file is written, since handing the folder to www-data covers only the entries
  // that exist then; it also prepends setpriv to argv.
  KAVRO_RETURN_IF_ERROR(server->drop_root(run));
  // The error log passed here is the one server.errorlog names above, so a failed start reports
  // lighttpd's own messages.
  KAVRO_RETURN_IF_ERROR(server->launch(std::move(run), "lighttpd", root / "error.log"));
  return server;
}

fs::path LighttpdDav::folder() const { return root() / "www" / "dav"; }

}  // namespace kavro::testing
