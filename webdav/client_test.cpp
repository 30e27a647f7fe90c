// webdav/client_test.cpp
// The client against a scripted responder on loopback: URLs, the
// authentication dance, transport failures and the connection test.
#include "webdav/client.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "testing/fake_secret_backend.h"
#include "testing/http_server.h"
#include "webdav/digest.h"

namespace kavro::webdav {
namespace {

using testing::CannedResponse;
using testing::HttpServer;
using testing::RecordedRequest;

ClientOptions test_options() {
  ClientOptions options;
  options.total_timeout = std::chrono::milliseconds(1500);
  options.connect_timeout = std::chrono::milliseconds(1500);
  options.cnonce = [] { return std::string("0a4f113b"); };
  return options;
}

WebdavConfig config_for(const std::string& url, const std::string& remote = "Kavro") {
  WebdavConfig config;
  config.enabled = true;
  config.url = url;
  config.username = "me";
  config.remote_path = remote;
  return config;
}

WebdavClient make_client(const WebdavConfig& config, const std::string& password = "pw") {
  Result<WebdavClient> client = WebdavClient::create(config, password, test_options());
  EXPECT_TRUE(client.ok()) << client.error();
  return std::move(client).value();
}

const char kDigest[] = R"(Digest realm="dav, home", nonce="abc", qop="auth", opaque="op")";

class WebdavClientTest : public ::testing::Test {
 protected:
  void SetUp() override { server_ = HttpServer::start().value(); }
  std::unique_ptr<HttpServer> server_;
};

TEST_F(WebdavClientTest, UrlForKeepsTheDoubleSlashAndEncodesSegments) {
  struct Case {
    const char* url;
    const char* remote;
    Names names;
    const char* expected;
  };
  const Case cases[] = {
      {"http://h/dav", "Kavro", {"manifest.json"}, "http://h/dav//Kavro/manifest.json"},
      {"http://h", "Kavro", {"manifest.json"}, "http://h/Kavro/manifest.json"},
      {"http://h/", "/team/notes/", {}, "http://h/team%2Fnotes"},
      {"http://h/", "Kavro", {"notes", "My note.md"}, "http://h/Kavro/notes/My%20note.md"},
      {"http://h/d?token=1", "Kavro", {"x"}, "http://h/d//Kavro/x?token=1"},
      {"http://h/", "Kavro", {".", "notes", ".."}, "http://h/Kavro/notes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    EXPECT_EQ(make_client(config_for(c.url, c.remote)).url_for(c.names).value(), c.expected);
  }
  for (const char* bad : {"..", "a/../b", "./x"}) {
    EXPECT_EQ(
        WebdavClient::create(config_for("http://h/", bad), "pw", test_options()).status().message(),
        "Remote folder is not valid");
  }
  EXPECT_EQ(WebdavClient::create(config_for("ftp://h/"), "pw", test_options()).status().message(),
            "Server URL must use http or https");
}

TEST_F(WebdavClientTest, HttpSendsNoCredentialsUntilAskedThenAnswersDigestOnce) {
  server_->route("/dav//Kavro/f.json", [](const RecordedRequest& req) {
    if (!req.header("Authorization")) {
      return CannedResponse{
          .status = 401,
          .headers = {{"WWW-Authenticate", R"(Basic realm="x")"}, {"WWW-Authenticate", kDigest}}};
    }
    return CannedResponse{.body = "content"};
  });
  WebdavClient client = make_client(config_for(server_->url("/dav")));
  Result<std::optional<std::string>> text = client.get_text({"f.json"});
  ASSERT_TRUE(text.ok()) << text.error();
  EXPECT_EQ(**text, "content");
  std::vector<RecordedRequest> requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/dav//Kavro/f.json");
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
  EXPECT_EQ(requests[0].header("Accept"), "application/json");
  DigestChallenge challenge = *parse_digest_challenge(kDigest);
  EXPECT_EQ(
      requests[1].header("Authorization"),
      digest_authorization("me", "pw", challenge, "GET", "/dav//Kavro/f.json", "0a4f113b").value());
  EXPECT_NE(requests[1].header("Authorization")->find("nc=00000001"), std::string::npos);
}

TEST_F(WebdavClientTest, HttpAnswersABasicChallengeOnceAndGivesBackASecond401) {
  int calls = 0;
  server_->route("/Kavro/f.json", [&calls](const RecordedRequest&) {
    ++calls;
    return CannedResponse{.status = 401, .headers = {{"WWW-Authenticate", R"(Basic realm="x")"}}};
  });
  WebdavClient client = make_client(config_for(server_->url()));
  EXPECT_EQ(client.get_text({"f.json"}).error(), "Download failed with status 401");
  std::vector<RecordedRequest> requests = server_->requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].header("Authorization").has_value());
  EXPECT_EQ(requests[1].header("Authorization"), "Basic " + base64_encode("me:pw"));
}

TEST_F(WebdavClientTest, A401WithoutAChallengeOrAfterDigestGoesBackToTheCaller) {
  server_->route("/Kavro/none", CannedResponse{.status = 401});
  server_->route("/Kavro/digest",
                 CannedResponse{.status = 401, .headers = {{"WWW-Authenticate", kDigest}}});
  server_->route("/Kavro/upload",
                 CannedResponse{.status = 401, .headers = {{"WWW-Authenticate", kDigest}}});
  WebdavClient client = make_client(config_for(server_->url()));
  EXPECT_EQ(client.get_text({"none"}).error(), "Download failed with status 401");
  EXPECT_EQ(server_->hits("/Kavro/none"), 1u);
  EXPECT_EQ(client.get_text({"digest"}).error(), "Download failed with status 401");
  EXPECT_EQ(server_->hits("/Kavro/digest"), 2u);  // no third attempt
  EXPECT_EQ(client.put_text({"upload"}, "{}").message(), "Upload failed with status 401");
  std::vector<RecordedRequest> requests = server_->requests();
  ASSERT_GE(requests.size(), 2u);
  // The body and the content type go with both attempts.
  for (size_t i = requests.size() - 2; i < requests.size(); ++i) {
    EXPECT_EQ(requests[i].method, "PUT");
    EXPECT_EQ(requests[i].body, "{}");
    EXPECT_EQ(requests[i].header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_FALSE(requests[i].header("Expect").has_value());
  }
}

TEST_F(WebdavClientTest, UnanswerableDigestChallengesFail) {
  server_->route(
      "/Kavro/sha",
      CannedResponse{
          .status = 401,
          .headers = {{"WWW-Authenticate", R"(Digest realm="r", nonce="n", algorithm=SHA-256)"}}});
  server_->route("/Kavro/int",
                 CannedResponse{.status = 401,
                                .headers = {{"WWW-Authenticate",
                                             R"(Digest realm="r", nonce="n", qop="auth-int")"}}});
  WebdavClient client = make_client(config_for(server_->url()));
  EXPECT_EQ(client.get_text({"sha"}).error(), "Unsupported digest algorithm: SHA-256");
  EXPECT_EQ(client.get_text({"int"}).error(), "Unsupported digest quality-of-protection");
}

TEST_F(WebdavClientTest, StatusesOfTheFileOperations) {
  server_->route("/Kavro/missing", CannedResponse{.status = 404});
  server_->route("/Kavro/created", CannedResponse{.status = 201, .body = "x"});
  server_->route("/Kavro/gone", CannedResponse{.status = 500});
  WebdavClient client = make_client(config_for(server_->url()));
  EXPECT_FALSE(client.get_text({"missing"}).value().has_value());
  EXPECT_EQ(client.get_text({"created"}).error(), "Download failed with status 201");
  EXPECT_TRUE(client.put_text({"created"}, "x").ok());
  EXPECT_EQ(client.put_text({"gone"}, "x").message(), "Upload failed with status 500");
}

TEST_F(WebdavClientTest, TransportFailuresReadAsTheUserSeesThem) {
  server_->route("/Kavro", CannedResponse{.stall_before_head = true});
  WebdavClient stalled = make_client(config_for(server_->url()));
  EXPECT_EQ(stalled.probe().error(), "WebDAV request timed out");

  const uint16_t closed_port = [] {
    auto s = HttpServer::start().value();
    return s->port();
  }();
  WebdavClient refused =
      make_client(config_for("http://127.0.0.1:" + std::to_string(closed_port) + "/"));
  const std::string error = refused.probe().error();
  EXPECT_TRUE(error.starts_with("Cannot connect to the WebDAV server: ")) << error;
}

class ConnectionTest : public WebdavClientTest {
 protected:
  ConnectionTest()
      : backend_(new testing::FakeSecretBackend()),
        secrets_(std::unique_ptr<secrets::SecretBackend>(backend_)) {}
  testing::FakeSecretBackend* backend_;
  secrets::SecretStore secrets_;
};

TEST_F(ConnectionTest, CreatesAMissingFolderOnce) {
  int propfinds = 0;
  server_->route("/Kavro", [&propfinds](const RecordedRequest& req) {
    if (req.method == "MKCOL") return CannedResponse{.status = 201};
    EXPECT_EQ(req.header("Depth"), "0");
    return CannedResponse{.status = ++propfinds == 1 ? 404 : 207};
  });
  EXPECT_TRUE(
      webdav_test_connection(config_for(server_->url()), "pw", secrets_, test_options()).ok());
  std::vector<RecordedRequest> requests = server_->requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "PROPFIND");
  EXPECT_EQ(requests[1].method, "MKCOL");
  EXPECT_EQ(requests[2].method, "PROPFIND");
}

TEST_F(ConnectionTest, ReportsEachOutcome) {
  server_->route("/Kavro", CannedResponse{.status = 404});
  server_->route("/team%2Fnotes", CannedResponse{.status = 207});
  server_->route("/auth", CannedResponse{.status = 401});
  server_->route("/teapot", CannedResponse{.status = 418});
  EXPECT_EQ(
      webdav_test_connection(config_for(server_->url()), "pw", secrets_, test_options()).message(),
      "Remote directory /Kavro does not exist and could not be created");
  EXPECT_TRUE(webdav_test_connection(config_for(server_->url(), "team/notes"), "pw", secrets_,
                                     test_options())
                  .ok());
  EXPECT_EQ(server_->requests().back().target, "/team%2Fnotes");
  EXPECT_EQ(
      webdav_test_connection(config_for(server_->url(), "auth"), "pw", secrets_, test_options())
          .message(),
      "Authentication failed: check the username and app password");
  EXPECT_EQ(
      webdav_test_connection(config_for(server_->url(), "teapot"), "pw", secrets_, test_options())
          .message(),
      "Server responded with status 418");
  EXPECT_EQ(webdav_test_connection(config_for("nope"), "pw", secrets_, test_options()).message(),
            "Server URL is not a valid URL");
}

TEST_F(ConnectionTest, AnEmptyPasswordTakesTheStoredOne) {
  server_->route("/Kavro", [](const RecordedRequest& req) {
    if (!req.header("Authorization")) {
      return CannedResponse{.status = 401, .headers = {{"WWW-Authenticate", R"(Basic realm="r")"}}};
    }
    return CannedResponse{
        .status = req.header("Authorization") == "Basic " + base64_encode("me:stored") ? 207 : 401};
  });
  for (std::optional<std::string> given :
       {std::optional<std::string>(), std::optional<std::string>("")}) {
    EXPECT_EQ(webdav_test_connection(config_for(server_->url()), given, secrets_, test_options())
                  .message(),
              "WebDAV password is not configured");
  }
  ASSERT_TRUE(secrets_.secret_set(secrets::kWebdavPasswordAccount, "stored").ok());
  EXPECT_TRUE(
      webdav_test_connection(config_for(server_->url()), "", secrets_, test_options()).ok());
  EXPECT_TRUE(
      webdav_test_connection(config_for(server_->url()), std::nullopt, secrets_, test_options())
          .ok());
  EXPECT_FALSE(
      webdav_test_connection(config_for(server_->url()), "other", secrets_, test_options()).ok());
}

}  // namespace
}  // namespace kavro::webdav
