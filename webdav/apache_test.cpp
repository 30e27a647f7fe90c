// webdav/apache_test.cpp
// The client, the sync and the note push against a real Apache mod_dav
// server on loopback, with Basic and Digest locations and an https port.
#include <gtest/gtest.h>

#include <cstdlib>

#include "base/json.h"
#include "store/record_store.h"
#include "testing/apache_dav.h"
#include "testing/fake_clock.h"
#include "testing/fake_secret_backend.h"
#include "testing/require_tools.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"
#include "webdav/client.h"
#include "webdav/config.h"

namespace kavro::webdav {
namespace {

using testing::ApacheDav;

class ApacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testing::apache2_program() != "/usr/sbin/apache2") {
      KAVRO_REQUIRE_PROGRAMS("apache2", "openssl");
    }
    KAVRO_REQUIRE_PROGRAMS("openssl");
    Result<std::unique_ptr<ApacheDav>> started = ApacheDav::start();
    ASSERT_TRUE(started.ok()) << started.error();
    apache_ = std::move(started).value();
  }

  WebdavConfig config(const std::string& base, const std::string& location) const {
    WebdavConfig c;
    c.enabled = true;
    c.url = base + "/" + location;
    c.username = ApacheDav::kUser;
    c.remote_path = "Kavro";
    return c;
  }

  ClientOptions options() const {
    ClientOptions o = default_client_options();
    o.total_timeout = std::chrono::seconds(10);
    o.connect_timeout = std::chrono::seconds(5);
    o.ca_file = apache_->ca_file();  // the https certificate's test CA
    return o;
  }

  std::unique_ptr<ApacheDav> apache_;
  secrets::SecretStore secrets_{std::make_unique<testing::FakeSecretBackend>()};
};

TEST_F(ApacheTest, ConnectionTestCreatesTheFolderWithBasicAndDigest) {
  for (const std::string location : {"basic", "digest"}) {
    for (const std::string& base : {apache_->http_url(), apache_->https_url()}) {
      SCOPED_TRACE(base + "/" + location);
      std::filesystem::remove_all(apache_->folder(location) / "Kavro");
      Status ok =
          webdav_test_connection(config(base, location), ApacheDav::kPassword, secrets_, options());
      EXPECT_TRUE(ok.ok()) << ok.message();
      EXPECT_TRUE(std::filesystem::is_directory(apache_->folder(location) / "Kavro"));
      EXPECT_EQ(
          webdav_test_connection(config(base, location), "wrong", secrets_, options()).message(),
          "Authentication failed: check the username and app password");
    }
  }
  // Without its CA the server's certificate is refused.
  ClientOptions strict = options();
  strict.ca_file.reset();
  EXPECT_TRUE(webdav_test_connection(config(apache_->https_url(), "basic"), ApacheDav::kPassword,
                                     secrets_, strict)
                  .message()
                  .starts_with("Cannot connect to the WebDAV server: "));
  // Over http no Basic credentials went out before a 401 asked for them: a
  // client's first Basic request answers a 401 of the same request, and its
  // later ones follow it.
  std::istringstream lines(apache_->access_log());
  const std::string http_port = std::to_string(apache_->http_port()) + " ";
  std::string line, previous;
  int basic_over_http = 0;
  while (std::getline(lines, line)) {
    if (line.starts_with(http_port) && line.find("[Basic ") != std::string::npos) {
      ++basic_over_http;
      // "<port> <method> <path>" of this line.
      const size_t path_end = line.find(' ', line.find(' ', http_port.size()) + 1);
      const std::string request = line.substr(0, path_end);
      EXPECT_TRUE(previous.starts_with(request + " 401 [-]") ||
                  previous.find("[Basic ") != std::string::npos)
          << previous << "\n"
          << line;
    }
    previous = line;
  }
  EXPECT_GT(basic_over_http, 0);
}

// Sets an environment variable for the scope, then removes it.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const std::string& value) : name_(name) {
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedVariable() { ::unsetenv(name_); }
  ScopedVariable(const ScopedVariable&) = delete;
  ScopedVariable& operator=(const ScopedVariable&) = delete;

 private:
  const char* name_;
};

TEST_F(ApacheTest, HttpsTrustsALocalAuthorityTheWayEveryClientDoes) {
  // No authority of the client's own: the program's rule decides.
  ClientOptions plain = options();
  plain.ca_file.reset();
  const WebdavConfig https = config(apache_->https_url(), "basic");
  for (const char* variable : {"SSL_CERT_FILE", "KAVRO_CA_FILE"}) {
    SCOPED_TRACE(variable);
    ScopedVariable trust(variable, apache_->ca_file().string());
    const Status ok = webdav_test_connection(https, ApacheDav::kPassword, secrets_, plain);
    EXPECT_TRUE(ok.ok()) << ok.message();
  }
  // KAVRO_CA_FILE is trusted alone: naming another authority there refuses
  // the server even though SSL_CERT_FILE names its own.
  testing::TempDir dir;
  Result<testing::TestCa> other = testing::TestCa::create();
  ASSERT_TRUE(other.ok()) << other.error();
  ASSERT_TRUE(other->write_ca_file(dir.path() / "other.pem").ok());
  ScopedVariable bundle("SSL_CERT_FILE", apache_->ca_file().string());
  ScopedVariable only("KAVRO_CA_FILE", (dir.path() / "other.pem").string());
  EXPECT_TRUE(webdav_test_connection(https, ApacheDav::kPassword, secrets_, plain)
                  .message()
                  .starts_with("Cannot connect to the WebDAV server: "));
}

}  // namespace
}  // namespace kavro::webdav
