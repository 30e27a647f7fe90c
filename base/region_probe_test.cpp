// base/region_probe_test.cpp
// The region probe running the real curl against two loopback services.
#include "base/region_probe.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "testing/http_server.h"
#include "testing/require_tools.h"

namespace kavro {
namespace {

using kavro::testing::CannedResponse;
using kavro::testing::HttpServer;

class RegionProbeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVRO_REQUIRE_PROGRAMS("curl");
    auto started = HttpServer::start();
    ASSERT_TRUE(started.ok()) << started.error();
    server_ = std::move(started).value();
  }

  RegionProbeSettings settings() const {
    RegionProbeSettings s;
    s.primary_url = server_->url("/json");
    s.secondary_url = server_->url("/json/?fields=countryCode");
    s.connect_timeout = "1";
    s.max_time = "1";
    s.ignore_proxy_environment = true;
    return s;
  }

  static CannedResponse json(const std::string& body) {
    return CannedResponse{.headers = {{"Content-Type", "application/json"}}, .body = body};
  }

  std::unique_ptr<HttpServer> server_;
};

TEST_F(RegionProbeTest, TheFirstUsableAnswerDecides) {
  const struct {
    const char* name;
    CannedResponse first;
    CannedResponse second;
    std::string_view region;
    size_t second_hits;
  } cases[] = {
      {"first says CN", json(R"({"ip":"1.2.3.4","country":"CN"})"), json(R"({"countryCode":"US"})"),
       "cn", 0},
      {"first says US", json(R"({"country":"US"})"), json(R"({"countryCode":"CN"})"), "global", 0},
      {"first fails with a status", CannedResponse{.status = 500}, json(R"({"countryCode":"CN"})"),
       "cn", 1},
      {"first times out", CannedResponse{.stall_before_head = true},
       json(R"({"countryCode":"CN"})"), "cn", 1},
      {"empty country skips the whole answer", json(R"({"country":"","countryCode":"CN"})"),
       json(R"({"countryCode":"US"})"), "global", 1},
      {"a country that is no string gives way to countryCode",
       json(R"({"country":86,"countryCode":"cn"})"), json(R"({"countryCode":"US"})"), "cn", 0},
      {"three letters are not CN", json(R"({"country":"CHN"})"), json(R"({"countryCode":"CN"})"),
       "global", 0},
      {"a login page is no answer", CannedResponse{.body = "<html>log in</html>"},
       json(R"({"countryCode":"Cn"})"), "cn", 1},
      {"both fail", CannedResponse{.status = 404}, CannedResponse{.body = "{} {}"}, "global", 1},
      {"an answer over 64 KiB is not read whole",
       json(R"({"pad":")" + std::string(65536, 'x') + R"(","country":"CN"})"),
       json(R"({"countryCode":"US"})"), "global", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t second_before = server_->hits("/json/");
    server_->route("/json", c.first);
    server_->route("/json/", c.second);
    RegionProbe probe(settings());
    EXPECT_EQ(probe.region(), c.region);
    EXPECT_EQ(server_->hits("/json/") - second_before, c.second_hits);
  }
  // The second endpoint is asked with its query.
  for (const auto& r : server_->requests()) {
    if (r.path == "/json/") {
      EXPECT_EQ(r.target, "/json/?fields=countryCode");
    }
  }
}

TEST_F(RegionProbeTest, ALaterCallStartsNoNewProbe) {
  server_->route("/json", CannedResponse{.status = 503});
  server_->route("/json/", CannedResponse{.status = 503});
  RegionProbe probe(settings());
  EXPECT_EQ(probe.region(), "global");
  EXPECT_EQ(server_->requests().size(), 2u);
  server_->route("/json", json(R"({"country":"CN"})"));
  EXPECT_EQ(probe.region(), "global");
  EXPECT_EQ(server_->requests().size(), 2u);
}

TEST_F(RegionProbeTest, ConcurrentFirstCallersShareOneProbe) {
  server_->route("/json", CannedResponse{.headers = {},
                                         .body = R"({"country":"cN"})",
                                         .head_delay = std::chrono::milliseconds(200)});
  RegionProbe probe(settings());
  std::vector<std::string_view> seen(4);
  std::vector<std::thread> callers;
  for (size_t i = 0; i < seen.size(); ++i) {
    callers.emplace_back([&, i] { seen[i] = probe.region(); });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(seen, std::vector<std::string_view>(4, "cn"));
  EXPECT_EQ(server_->hits("/json"), 1u);
}

TEST_F(RegionProbeTest, AMissingCurlMeansGlobal) {
  RegionProbeSettings s = settings();
  s.curl_program = "/nonexistent/curl";
  RegionProbe probe(s);
  EXPECT_EQ(probe.region(), "global");
  EXPECT_TRUE(server_->requests().empty());
}

TEST(RegionProbeParts, CurlArgumentsAndEnvironmentOverrides) {
  RegionProbeSettings defaults;
  EXPECT_EQ(region_probe_argv(defaults, defaults.primary_url),
            (std::vector<std::string>{"curl", "-fsSL", "--connect-timeout", "3", "-m", "5",
                                      "https://ipinfo.io/json"}));
  EXPECT_EQ(defaults.secondary_url, "http://ip-api.com/json/?fields=countryCode");

  const std::map<std::string, std::string> env = {
      {"KAVRO_REGION_PROBE_PRIMARY_URL", "http://127.0.0.1:1/json"},
      {"KAVRO_REGION_PROBE_SECONDARY_URL", ""}};
  RegionProbeSettings moved = RegionProbeSettings::from_environment([&](const char* name) {
    auto it = env.find(name);
    return it == env.end() ? nullptr : it->second.c_str();
  });
  EXPECT_EQ(moved.primary_url, "http://127.0.0.1:1/json");
  EXPECT_EQ(moved.secondary_url, defaults.secondary_url);  // empty means unset
}

TEST(RegionProbeParts, CountryCodesAndRegions) {
  const struct {
    std::string output;
    std::optional<std::string> code;
  } answers[] = {
      {R"({"country":"CN"})", "CN"},
      {" {\"countryCode\":\"US\"}\n", "US"},
      {R"({"country":null,"countryCode":"DE"})", "DE"},
      {R"({"country":"","countryCode":"CN"})", std::nullopt},
      {R"({"countryCode":""})", std::nullopt},
      {R"(["CN"])", std::nullopt},
      {R"({"country":"CN"} trailing)", std::nullopt},
      {"", std::nullopt},
      {"{\"country\":\"C\xffN\"}", "C\xef\xbf\xbdN"},
  };
  for (const auto& a : answers) EXPECT_EQ(country_code_from_answer(a.output), a.code) << a.output;
  for (std::string_view cn : {"CN", "cn", "Cn", "cN"}) EXPECT_EQ(region_for_code(cn), "cn");
  for (std::string_view other : {"CHN", "XCN", "C", "US", "c n"}) {
    EXPECT_EQ(region_for_code(other), "global") << other;
  }
}

}  // namespace
}  // namespace kavro
