// agents/zozizizer_relay_test.cpp
// The address policy, and the OpenAPI relay, resource downloads and artifact
// saves against a loopback HTTPS fake of the service.
#include "agents/zozizizer_relay.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "agents/zozizizer_test_support.h"
#include "base/atomic_file.h"

namespace kavro::agents::zozizizer {
namespace {

namespace fs = std::filesystem;
using testing::CannedResponse;
using testing::RecordedRequest;

const Hosts kHosts{"www.zz.test", {"zz.test", "zz2.test", "zz3.test"}};

TEST(CloudUrl, AppliesTheAddressPolicy) {
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"http://a.zz.test/acp", "untrusted ZoziZizer cloud URL"},
      {"https://user@a.zz.test/acp", "untrusted ZoziZizer cloud URL"},
      {"https://user:secret@a.zz.test/acp", "untrusted ZoziZizer cloud URL"},
      {"https://:secret@a.zz.test/acp", "untrusted ZoziZizer cloud URL"},
      {"https://a.zz.test:8443/acp", "untrusted ZoziZizer cloud URL"},
      {"https://a.zz.test:80/acp", "untrusted ZoziZizer cloud URL"},
      {"https://zz.test/acp", "untrusted ZoziZizer cloud URL"},
      {"https://zz2.test/", "untrusted ZoziZizer cloud URL"},
      {"https://evilzz.test/acp", "untrusted ZoziZizer cloud URL"},
      {"https://a.evilzz.test/acp", "untrusted ZoziZizer cloud URL"},
      {"https://a.zz.test.evil.test/", "untrusted ZoziZizer cloud URL"},
      {"https://www.zz.test.evil.test/", "untrusted ZoziZizer cloud URL"},
      {"https://127.0.0.1/acp", "untrusted ZoziZizer cloud URL"},
      {"https://[::1]/acp", "untrusted ZoziZizer cloud URL"},
      {"https://1.2.3.4/", "untrusted ZoziZizer cloud URL"},
      {"https://a.zz.test.0x7f/", "untrusted ZoziZizer cloud URL"},
      {"https://\xc3\xa9.zz.test/", "untrusted ZoziZizer cloud URL"},
      {"wss://a.zz.test/", "untrusted ZoziZizer cloud URL"},
      {"https:///acp", "untrusted ZoziZizer cloud URL"},
      {"not a url", "invalid ZoziZizer URL"},
      {"", "invalid ZoziZizer URL"},
      {"/acp", "invalid ZoziZizer URL"},
      {"a.zz.test/acp", "invalid ZoziZizer URL"},
      {"https://a%2Ezz.test/", "invalid ZoziZizer URL"},
      {"https:\\\\a.zz.test\\acp", "invalid ZoziZizer URL"},
      {"https://a.zz.test/a\\b", "invalid ZoziZizer URL"},
      {" https://a.zz.test/", "invalid ZoziZizer URL"},
      {"https://a.zz\t.test/", "invalid ZoziZizer URL"},
      {"https://a.zz.test/\n", "invalid ZoziZizer URL"},
  };
  for (const auto& [text, message] : refused) {
    Result<Url> url = cloud_url(text, kHosts);
    EXPECT_FALSE(url.ok()) << text;
    EXPECT_EQ(url.error(), message) << text;
  }
  const std::vector<std::pair<std::string, std::string>> accepted = {
      {"https://a.zz.test/acp", "https://a.zz.test/acp"},
      {"https://a.zz.test:443/acp?x=1#f", "https://a.zz.test/acp?x=1"},
      {"https://A.ZZ.Test/Acp", "https://a.zz.test/Acp"},
      {"https://www.zz.test", "https://www.zz.test/"},
      {"https://deep.sub.zz3.test/x//y", "https://deep.sub.zz3.test/x//y"},
  };
  for (const auto& [text, href] : accepted) {
    Result<Url> url = cloud_url(text, kHosts);
    ASSERT_TRUE(url.ok()) << text << ": " << url.error();
    EXPECT_EQ(url->href(), href);
  }
  EXPECT_EQ(cloud_url("https://a.zz.test:443/acp?x=1#f", kHosts)->fragment, "f");
}

TEST(ZoziZizerConfig, ReadsTheThreeVariables) {
  std::map<std::string, std::string> env = {
      {"KAVRO_ZOZIZIZER_HOSTS", "www.zz.test, zz.test,zz2.test ,zz3.test"},
      {"KAVRO_ZOZIZIZER_CONNECT_TO", "127.0.0.1:4443"},
      {"KAVRO_ZOZIZIZER_CA_FILE", "/tmp/ca.pem"}};
  const auto getenv = [&env](const char* name) -> const char* {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  };
  Config config = config_from_environment(getenv);
  EXPECT_EQ(config.hosts.exact, "www.zz.test");
  EXPECT_EQ(config.hosts.domains[2], "zz3.test");
  EXPECT_EQ(config.connect_to, "127.0.0.1:4443");
  EXPECT_EQ(config.ca_file, fs::path("/tmp/ca.pem"));
  EXPECT_EQ(openapi_base(config), "https://www.zz.test/openapi/v2");

  // Malformed values are left out: the built-in hosts stay.
  env = {{"KAVRO_ZOZIZIZER_HOSTS", "www.zz.test,zz.test"},
         {"KAVRO_ZOZIZIZER_CONNECT_TO", "127.0.0.1"}};
  config = config_from_environment(getenv);
  EXPECT_EQ(config.hosts.exact, builtin_hosts().exact);
  EXPECT_FALSE(config.connect_to.has_value());
  for (const char* bad : {"www.zz.test,zz.test,,zz3.test", "WWW.zz.test,a,b,c", "a,b,c,d,e",
                          "www.zz.test,zz.test,zz2.test,zz3.test/"}) {
    EXPECT_FALSE(parse_hosts(bad).ok()) << bad;
  }
}

TEST(RelayRequest, ReadsTheObjectAndArrayForms) {
  Result<RelayRequest> r = relay_request_from_json(
      Json::parse(R"({"path":"/a","method":"GET","accessToken":"t","other":1})"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_FALSE(r->body.has_value());
  r = relay_request_from_json(Json::parse(R"(["/a","POST","{}","t"])"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "{}");
  EXPECT_EQ(r->access_token, "t");
  const std::vector<std::pair<const char*, const char*>> refused = {
      {R"({"method":"GET","accessToken":"t"})", "missing field `path`"},
      {R"({"path":"/a","method":"GET"})", "missing field `accessToken`"},
      {R"({"path":"/a","method":1,"accessToken":"t"})",
       "invalid type: integer `1`, expected a string"},
      {R"({"path":"/a","method":"GET","body":{},"accessToken":"t"})",
       "invalid type: map, expected a string"},
      {R"(["/a","GET"])",
       "invalid length 2, expected struct ZoziZizerRelayRequest with 4 elements"},
      {R"("x")", "invalid type: string \"x\", expected struct ZoziZizerRelayRequest"},
  };
  for (const auto& [text, message] : refused) {
    EXPECT_EQ(check_relay_request(Json::parse(text)).message(), message) << text;
  }
}

class OpenApiTest : public ZoziZizerFake {
 protected:
  Result<RelayResponse> call(std::string path, std::string method,
                             std::optional<std::string> body = std::nullopt,
                             std::string token = "tok") {
    return openapi(config_, RelayRequest{std::move(path), std::move(method), std::move(body),
                                         std::move(token)});
  }
};

TEST_F(OpenApiTest, RefusesBadPathsAndMethodsBeforeSending) {
  EXPECT_EQ(call("", "GET").error(), "invalid ZoziZizer OpenAPI path: ");
  EXPECT_EQ(call("items", "GET").error(), "invalid ZoziZizer OpenAPI path: items");
  EXPECT_EQ(call("/items?next=https://evil.test/", "GET").error(),
            "invalid ZoziZizer OpenAPI path: /items?next=https://evil.test/");
  EXPECT_EQ(call("/items", "").error(), "invalid HTTP method: ");
  EXPECT_EQ(call("/items", "GE T").error(), "invalid HTTP method: GE T");
  EXPECT_EQ(call("/items", "GET\r\nX: y").error(), "invalid HTTP method: GET\r\nX: y");
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(OpenApiTest, RelaysTheCallAsGiven) {
  server_->route("/openapi/v2/items", CannedResponse{.body = "{\"ok\":true}"});
  server_->route("/openapi/v2//double", CannedResponse{.body = "d"});
  server_->route("/openapi/v2/a:/b", CannedResponse{.body = "colon"});

  Result<RelayResponse> r = call("/items?q=1", "GET");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "{\"ok\":true}");
  EXPECT_EQ(to_json(*r).dump(), R"({"status":200,"body":"{\"ok\":true}"})");

  ASSERT_TRUE(call("//double", "GET").ok());
  ASSERT_TRUE(call("/a:/b", "GET").ok());
  ASSERT_TRUE(call("/items", "patch", "{\"x\":1}").ok());

  const std::vector<RecordedRequest> seen = server_->requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/openapi/v2/items?q=1");
  EXPECT_EQ(seen[0].header("Host"), "www.zz.test");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer tok");
  EXPECT_FALSE(seen[0].header("Content-Type").has_value());
  EXPECT_EQ(seen[0].body, "");
  EXPECT_EQ(seen[1].target, "/openapi/v2//double");
  EXPECT_EQ(seen[2].target, "/openapi/v2/a:/b");
  EXPECT_EQ(seen[3].method, "patch");
  EXPECT_EQ(seen[3].header("Content-Type"), "application/json");
  EXPECT_EQ(seen[3].body, "{\"x\":1}");
}

TEST_F(OpenApiTest, ErrorAndRedirectAnswersAreResults) {
  server_->route("/openapi/v2/missing", CannedResponse{.status = 404, .body = "no \xff here"});
  server_->redirect("/openapi/v2/moved", "/openapi/v2/elsewhere");
  Result<RelayResponse> r = call("/missing", "DELETE");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 404);
  EXPECT_EQ(r->body, "no \xef\xbf\xbd here");
  r = call("/moved", "GET");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(r->body, "moved");
  EXPECT_EQ(server_->hits("/openapi/v2/elsewhere"), 0u);
}

TEST_F(OpenApiTest, ATokenWithALineBreakIsRefusedBeforeAnyByteIsSent) {
  server_->route("/openapi/v2/items", CannedResponse{.body = "x"});
  for (const std::string& token :
       {std::string("a\r\nX-Injected: 1"), std::string("a\nb"), std::string("a\0b", 3)}) {
    Result<RelayResponse> r = call("/items", "GET", std::nullopt, token);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error(), ::testing::HasSubstr("Authorization"));
    EXPECT_THAT(r.error(), ::testing::Not(::testing::HasSubstr("Injected")));
  }
  EXPECT_TRUE(server_->requests().empty());
}

TEST_F(OpenApiTest, AnAnswerOverItsCapIsNotReadWhole) {
  config_.limits.openapi_answer_bytes = 16;
  server_->route("/openapi/v2/sixteen", CannedResponse{.body = std::string(16, 'x')});
  server_->route("/openapi/v2/seventeen", CannedResponse{.body = std::string(17, 'x')});
  Result<RelayResponse> r = call("/sixteen", "GET");
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, std::string(16, 'x'));
  r = call("/seventeen", "GET");
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), ::testing::HasSubstr("larger than the limit of 16 bytes"));
  EXPECT_EQ(Limits{}.openapi_answer_bytes, 33'554'432u);
}

TEST_F(OpenApiTest, AnUntrustedCertificateFails) {
  config_.ca_file = dir_ / "missing.pem";
  server_->route("/openapi/v2/items", CannedResponse{.body = "x"});
  EXPECT_FALSE(call("/items", "GET").ok());
}

class ResourceTest : public ZoziZizerFake {};

TEST_F(ResourceTest, HoldsAtMost32MiBWhileStreaming) {
  const size_t limit = 33'554'432;
  server_->route("/full", CannedResponse{.body = std::string(limit, 'a'), .piece_bytes = 1 << 20});
  server_->route("/over",
                 CannedResponse{.body = std::string(limit + 1, 'a'), .piece_bytes = 1 << 20});
  // A declared length is not trusted: the count is what arrives.
  server_->route("/lying", CannedResponse{.body = std::string(limit + 1, 'a'),
                                          .declared_length = 10,
                                          .close_delimited = true});
  Result<ResourceResponse> r = cloud_resource(config_, "https://cdn.zz.test/full", "t", false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body->size(), limit);
  EXPECT_EQ(cloud_resource(config_, "https://cdn.zz.test/over", "t", true).error(),
            "ZoziZizer resource exceeds 32 MB");
  EXPECT_EQ(cloud_resource(config_, "https://cdn.zz.test/lying", "t", false).error(),
            "ZoziZizer resource exceeds 32 MB");
}

TEST_F(ResourceTest, TextAndBinaryModes) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  server_->route("/img.png",
                 CannedResponse{.headers = {{"Content-Type", "image/png"}}, .body = png});
  server_->route("/empty", CannedResponse{});
  server_->route("/odd-type",
                 CannedResponse{.headers = {{"Content-Type", "text/plain; x=\xc3\xa9"}},
                                .body = "caf\xc3\xa9"});
  server_->route("/gone", CannedResponse{.status = 410, .body = "gone"});

  EXPECT_EQ(cloud_resource(config_, "https://cdn.zz.test/img.png", "t", false).error(),
            "ZoziZizer resource is not UTF-8");
  Result<ResourceResponse> r = cloud_resource(config_, "https://cdn.zz.test/img.png", "t", true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(std::string(r->bytes->begin(), r->bytes->end()), png);
  EXPECT_FALSE(r->body.has_value());
  EXPECT_EQ(r->mime_type, "image/png");

  r = cloud_resource(config_, "https://cdn.zz.test/empty", "t", false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(to_json(*r).dump(), R"({"status":200,"body":"","bytes":null,"mimeType":null})");
  r = cloud_resource(config_, "https://cdn.zz.test/empty", "t", true);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(to_json(*r).dump(), R"({"status":200,"body":null,"bytes":[],"mimeType":null})");

  r = cloud_resource(config_, "https://cdn.zz.test/odd-type", "t", false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->body, "caf\xc3\xa9");
  EXPECT_FALSE(r->mime_type.has_value());

  r = cloud_resource(config_, "https://cdn.zz.test/gone", "t", false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 410);
  EXPECT_EQ(r->body, "gone");

  const std::vector<RecordedRequest> seen = server_->requests();
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer t");
  EXPECT_EQ(seen[0].header("Host"), "cdn.zz.test");
}

TEST_F(ResourceTest, Failures) {
  server_->route("/cut", CannedResponse{.body = "abc", .declared_length = 100});
  server_->redirect("/moved", "/elsewhere");
  EXPECT_EQ(cloud_resource(config_, "http://cdn.zz.test/x", "t", false).error(),
            "untrusted ZoziZizer cloud URL");
  EXPECT_EQ(cloud_resource(config_, "cdn", "t", false).error(), "invalid ZoziZizer URL");
  EXPECT_EQ(cloud_resource(config_, "https://cdn.zz.test/cut", "t", false).error(),
            "ZoziZizer resource interrupted");
  Result<ResourceResponse> r = cloud_resource(config_, "https://cdn.zz.test/moved", "t", false);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(r->status, 302);
  EXPECT_EQ(cloud_resource(config_, "https://cdn.zz.test/x", "a\rb", false).error(),
            "ZoziZizer resource request failed");
  config_.connect_to = "127.0.0.1:1";
  EXPECT_EQ(cloud_resource(config_, "https://cdn.zz.test/x", "t", false).error(),
            "ZoziZizer resource request failed");
}

std::string file_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(CloudSaveBytes, RefusesBadDestinationsAndSizesBeforeTouchingAnything) {
  testing::TempDir dir;
  const Config config;
  const std::vector<uint8_t> one = {1};
  for (const std::string& path : {std::string("relative/x.bin"), std::string("/"),
                                  (dir / "..").string(), std::string(""), (dir / ".").string()}) {
    EXPECT_EQ(cloud_save_bytes(config, one, path).message(),
              "invalid ZoziZizer artifact destination or size")
        << path;
  }
  const std::vector<uint8_t> full(33'554'432, 7);
  const std::vector<uint8_t> over(33'554'433, 7);
  EXPECT_EQ(cloud_save_bytes(config, over, (dir / "over.bin").string()).message(),
            "invalid ZoziZizer artifact destination or size");
  EXPECT_FALSE(fs::exists(dir / "over.bin"));
  ASSERT_TRUE(cloud_save_bytes(config, full, (dir / "full.bin").string()).ok());
  EXPECT_EQ(fs::file_size(dir / "full.bin"), full.size());
  EXPECT_EQ(cloud_save_bytes(config, one, (dir / "no-such-folder" / "x.bin").string()).message(),
            "ZoziZizer artifact could not be saved");
  EXPECT_FALSE(fs::exists(dir / "no-such-folder"));
}

TEST(CloudSaveBytes, ReplacesAFileOnlyWhenTheNewOneIsComplete) {
  testing::TempDir dir;
  const Config config;
  const fs::path target = dir / "artifact.txt";
  ASSERT_TRUE(atomic_write(target, "old content").ok());
  ASSERT_TRUE(cloud_save_bytes(config, {'n', 'e', 'w'}, target.string()).ok());
  EXPECT_EQ(file_text(target), "new");

  // A link at the target is replaced, not followed.
  const fs::path elsewhere = dir / "elsewhere.txt";
  ASSERT_TRUE(atomic_write(elsewhere, "keep me").ok());
  const fs::path link = dir / "link.txt";
  fs::create_symlink(elsewhere, link);
  ASSERT_TRUE(cloud_save_bytes(config, {'x'}, link.string()).ok());
  EXPECT_FALSE(fs::is_symlink(link));
  EXPECT_EQ(file_text(link), "x");
  EXPECT_EQ(file_text(elsewhere), "keep me");

  // A write that cannot finish leaves what was there whole (here a folder
  // with content sits at the target).
  const fs::path folder = dir / "folder.bin";
  fs::create_directory(folder);
  ASSERT_TRUE(atomic_write(folder / "inside", "kept").ok());
  EXPECT_EQ(cloud_save_bytes(config, {'y'}, folder.string()).message(),
            "ZoziZizer artifact could not be saved");
  EXPECT_EQ(file_text(folder / "inside"), "kept");
  // No temporary is left beside it.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 4u);
}

}  // namespace
}  // namespace kavro::agents::zozizizer
