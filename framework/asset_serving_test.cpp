// framework/asset_serving_test.cpp
#include "framework/asset_serving.h"

#include <gtest/gtest.h>

#include <map>

#include "manifest/embedded_assets.h"

namespace kavro::framework {
namespace {

// An in-memory AssetSource that looks keys up exactly and types every asset as text/plain.
class MapAssets : public AssetSource {
 public:
  explicit MapAssets(std::map<std::string, std::string> files) : files_(std::move(files)) {}
  std::optional<Asset> get(std::string_view key) const override {
    auto it = files_.find(std::string(key));
    if (it == files_.end()) return std::nullopt;
    return Asset{it->second, "text/plain"};
  }

 private:
  std::map<std::string, std::string> files_;
};

// The keys include a two-byte UTF-8 name, a space and a literal U+FFFD, so decoding is checked
// through which key the lookup hits.
const MapAssets kSite(std::map<std::string, std::string>{{"/index.html", "page"},
                                                         {"/assets/app-Ab12.js", "script"},
                                                         {"/about.html", "about page"},
                                                         {"/docs/index.html", "docs page"},
                                                         {"/caf\xC3\xA9.txt", "coffee"},
                                                         {"/a b.txt", "spaced"},
                                                         {"/\xEF\xBF\xBD.txt", "replacement"}});

struct ServeCase {
  const char* path;
  const char* served;
};

class ServeAsset : public ::testing::TestWithParam<ServeCase> {};

// Every case must resolve to some asset, and the bytes show which key won.
TEST_P(ServeAsset, FollowsTheLookupOrder) {
  std::optional<Asset> asset = serve_asset(kSite, GetParam().path);
  ASSERT_TRUE(asset.has_value());
  EXPECT_EQ(asset->bytes, GetParam().served);
}

// "/about" misses "/about" and hits "/about.html". "/docs" reaches "/docs/index.html" on the third
// try. "/recordings/42" misses all three and falls back to the page.
INSTANTIATE_TEST_SUITE_P(
    Paths, ServeAsset,
    ::testing::Values(ServeCase{"/", "page"}, ServeCase{"", "page"},
                      ServeCase{"/index.html", "page"}, ServeCase{"/assets/app-Ab12.js", "script"},
                      // keys match case-sensitively: another case is a route
                      ServeCase{"/ASSETS/APP-AB12.JS", "page"}, ServeCase{"/about", "about page"},
                      ServeCase{"/docs", "docs page"}, ServeCase{"/recordings/42", "page"},
                      ServeCase{"/caf%C3%A9.txt", "coffee"}, ServeCase{"/a%20b.txt", "spaced"},
                      // a byte that is not UTF-8 becomes U+FFFD before the lookup
                      ServeCase{"/%FF.txt", "replacement"}));

// Without "/index.html" a miss yields nothing, while an exact key is still served.
TEST(ServeAssetWithoutPage, AnswersNothingWhenEvenTheFallbackIsMissing) {
  MapAssets empty(std::map<std::string, std::string>{{"/app.js", "script"}});
  EXPECT_FALSE(serve_asset(empty, "/missing").has_value());
  EXPECT_EQ(serve_asset(empty, "/app.js")->bytes, "script");
}

// "/100%" keeps its percent sign because fewer than two characters follow it, and "%zz" stays
// because z is not hex. In the surrogate case, ED A0 80 decodes to D800, which is rejected. Each
// byte then fails alone, giving three replacement characters.
TEST(DecodeRequestPath, DecodesPercentAndKeepsBrokenEscapes) {
  EXPECT_EQ(decode_request_path("/a%2Fb"), "/a/b");
  EXPECT_EQ(decode_request_path("/100%"), "/100%");
  EXPECT_EQ(decode_request_path("/%zz"), "/%zz");
  EXPECT_EQ(decode_request_path("/%e2%82%ac"), "/\xE2\x82\xAC");
  EXPECT_EQ(decode_request_path("/%C3"), "/\xEF\xBF\xBD");  // truncated sequence
  EXPECT_EQ(decode_request_path("/%ED%A0%80"),
            "/\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD");  // surrogate
}

// The script-src directive is cut out up to the next semicolon and compared exactly, so the two
// hashes must appear in order with nothing else.
TEST(AppSchemeHeaders, EveryAnswerCarriesThePolicy) {
  const std::map<std::string, std::string> headers = app_scheme_headers("text/html");
  EXPECT_EQ(headers.at("Content-Type"), "text/html");
  const std::string policy = headers.at("Content-Security-Policy");
  EXPECT_EQ(policy, built_in_content_security_policy());
  // Scripts only from the program's own pages and the page's two inline
  // start-up scripts, by their hashes: nothing else inline, no eval.
  const std::vector<std::string> hashes =
      manifest::EmbeddedAssets::built_in().inline_script_hashes();
  ASSERT_EQ(hashes.size(), 2u);
  const size_t start = policy.find("script-src ");
  ASSERT_NE(start, std::string::npos);
  EXPECT_EQ(policy.substr(start, policy.find(';', start) - start),
            "script-src 'self' " + hashes[0] + " " + hashes[1]);
  EXPECT_NE(policy.find("object-src 'none'"), std::string::npos);
}

}  // namespace
}  // namespace kavro::framework
