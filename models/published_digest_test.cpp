// models/published_digest_test.cpp
#include "models/published_digest.h"

#include <gtest/gtest.h>

#include "base/hashing.h"
#include "models/download_test_fixture.h"
#include "models/model_download.h"
#include "testing/loopback_ports.h"

namespace kavro::models::test {
namespace {
namespace fs = std::filesystem;
using kavro::testing::CannedResponse;

class PublishedDigestTest : public DownloadTest {
 protected:
  PublishedDigestTest() { fill_runtime(); }
  fs::path model_file() const {
    return data() / "local-asr-models" / "whisper" / "small-q5_1" / "ggml-small-q5_1.bin";
  }
  const std::string body_ = fake_model_bytes();
};

// How each candidate source (hub, mirror, other hub) answers the HEAD that
// asks for the digest, and what the download makes of it. Only an answer
// without the digest header means "publishes no digest"; sources that fail
// give the download-failure text with the source and the reason, and nothing
// is fetched unless a digest is known.
TEST_F(PublishedDigestTest, EachHubAnswerGetsItsOwnText) {
  constexpr char kTail[] = "wexholm/whisper.cpp/resolve/main/ggml-small-q5_1.bin";
  // A file the catalogue pins no digest for: the hub's answer decides.
  unpinned_.insert("whisper/small-q5_1/ggml-small-q5_1.bin");
  const std::string digest = sha256_hex(body_);
  enum class Answer { kRefused, k404, k500, kNoHeader, kHeader };
  struct Case {
    const char* name;
    Answer first;             // the hub
    Answer rest;              // the mirror and the other hub
    std::string error_start;  // "" when the download succeeds
    std::string reason;       // in the error text
  };
  const std::string every_failed = "所有下载源均失败，最后尝试的 ";
  const std::string last_failed = every_failed + server_->url("/alt/models/") + kTail + "：";
  const Case cases[] = {
      {"refused", Answer::kRefused, Answer::kRefused,
       every_failed + "http://127.0.0.1:", "Couldn't connect"},
      {"404", Answer::k404, Answer::k404, last_failed, "HTTP status 404"},
      {"500", Answer::k500, Answer::k500, last_failed, "HTTP status 500"},
      {"no header", Answer::kNoHeader, Answer::kNoHeader, "下载源没有公布校验值", ""},
      {"header", Answer::kHeader, Answer::kHeader, "", ""},
      {"hub 404, mirror publishes", Answer::k404, Answer::kHeader, "", ""},
      {"hub refused, mirror publishes nothing", Answer::kRefused, Answer::kNoHeader,
       "下载源没有公布校验值", ""},
  };
  const std::string closed =
      "http://127.0.0.1:" + std::to_string(kavro::testing::free_loopback_port());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(model_file().parent_path());
    DownloadServices s = services();
    const std::vector<std::pair<std::string, std::string>> bases = {
        {"/hub/", "/hub/"}, {"/mirror/", "/mirror/"}, {"/alt", "/alt/models/"}};
    for (size_t i = 0; i < bases.size(); ++i) {
      const Answer answer = i == 0 ? c.first : c.rest;
      const std::string base = answer == Answer::kRefused ? closed : server_->url("");
      std::string& field = i == 0 ? s.sources.hub : i == 1 ? s.sources.mirror : s.sources.alt_hub;
      field = base + bases[i].first;
      if (answer == Answer::kRefused) continue;
      server_->route(bases[i].second + kTail,
                     [this, answer, digest](const kavro::testing::RecordedRequest& r) {
                       if (answer == Answer::k404) return CannedResponse{.status = 404};
                       if (answer == Answer::k500) return CannedResponse{.status = 500};
                       if (r.method != "HEAD") return CannedResponse{.body = body_};
                       if (answer == Answer::kNoHeader) return CannedResponse{};
                       return CannedResponse{.headers = {{"X-Linked-Etag", "\"" + digest + "\""}}};
                     });
    }
    const size_t gets_before = gets().size();
    Result<OrderedJson> status = local_stt_download_model(s, gate_, "whisper", "small-q5_1");
    const size_t fetched = gets().size() - gets_before;
    if (c.error_start.empty()) {
      ASSERT_TRUE(status.ok()) << status.error();
      EXPECT_TRUE(fs::exists(model_file()));
      EXPECT_GE(fetched, 1u);
      continue;
    }
    ASSERT_FALSE(status.ok());
    const std::string text = status.status().message();
    EXPECT_EQ(text.rfind(c.error_start, 0), 0u) << text;
    EXPECT_NE(text.find(c.reason), std::string::npos) << text;
    // Nothing is tried after the answer.
    EXPECT_EQ(text.find("正在尝试备用镜像"), std::string::npos) << text;
    EXPECT_EQ(events().back()["error"], text);
    EXPECT_EQ(fetched, 0u);
    EXPECT_FALSE(fs::exists(model_file()));
  }
}

TEST(SourceFailureText, NamesTheSourceAndTheReason) {
  // A source that failed while another is left, and the answer once none is.
  EXPECT_EQ(source_failure("http://m/f", "Connection refused"),
            "通过 http://m/f 下载失败，正在尝试备用镜像（Connection refused）");
  EXPECT_EQ(all_sources_failed("http://h/f", "HTTP status 404"),
            "所有下载源均失败，最后尝试的 http://h/f：HTTP status 404");
}

}  // namespace
}  // namespace kavro::models::test
