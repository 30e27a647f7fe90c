// models/model_download_test.cpp
#include "models/model_download.h"

#include <gtest/gtest.h>

#include "base/hashing.h"
#include "models/download_test_fixture.h"

namespace kavro::models::test {
namespace {
namespace fs = std::filesystem;
using kavro::testing::CannedResponse;
using kavro::testing::read_file;

constexpr char kSmallPath[] = "/wexholm/whisper.cpp/resolve/main/ggml-small-q5_1.bin";
constexpr char kDigestKey[] = "whisper/small-q5_1/ggml-small-q5_1.bin";

class ModelDownloadTest : public DownloadTest {
 protected:
  ModelDownloadTest() { fill_runtime(); }
  fs::path model_file() const {
    return data() / "local-asr-models" / "whisper" / "small-q5_1" / "ggml-small-q5_1.bin";
  }
  Result<OrderedJson> download(const char* provider = "whisper", const char* id = "small-q5_1") {
    return local_stt_download_model(services(), gate_, provider, id);
  }
  const std::string body_ = std::string(64, 'w') + "eights";
};

TEST_F(ModelDownloadTest, FileModelGoesThroughItsPhasesAndLandsInItsFolder) {
  digests_[kDigestKey] = sha256_hex(body_);
  server_->route(
      std::string("/hub") + kSmallPath,
      CannedResponse{
          .body = body_, .piece_bytes = 10, .piece_delay = std::chrono::milliseconds(120)});
  Result<OrderedJson> status = download();
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ(read_file(model_file()), body_);
  EXPECT_FALSE(fs::exists(model_file().string() + ".part"));
  EXPECT_EQ((*status)["models"][4]["status"], "installed");
  EXPECT_FALSE(gate_.busy);

  std::vector<Json> ev = events();
  ASSERT_GE(ev.size(), 5u);
  EXPECT_EQ(ev.front(), Json::parse(R"({"provider":"whisper","modelId":"small-q5_1",
      "receivedBytes":0,"totalBytes":0,"percent":null,"phase":"preparing","error":null})"));
  EXPECT_EQ(ev.back()["phase"], "done");
  EXPECT_EQ(ev[ev.size() - 2]["phase"], "verifying");
  EXPECT_EQ(ev[ev.size() - 2]["receivedBytes"], 190085487u);
  uint64_t last = 0;
  size_t downloading = 0;
  for (size_t i = 1; i + 2 < ev.size(); ++i) {
    EXPECT_EQ(ev[i]["phase"], "downloading");
    EXPECT_EQ(ev[i]["totalBytes"], 190085487u);
    EXPECT_GE(ev[i]["receivedBytes"].get<uint64_t>(), last);
    last = ev[i]["receivedBytes"];
    ++downloading;
  }
  EXPECT_GE(downloading, 3u);  // the start, the attempt's start, at least one while it trickles
  EXPECT_GT(last, 0u);
  // Present files are not fetched again.
  const size_t requests = server_->requests().size();
  ASSERT_TRUE(download().ok());
  EXPECT_EQ(server_->requests().size(), requests);
  EXPECT_EQ(phases().back(), "done");
}

TEST_F(ModelDownloadTest, WrongDigestInstallsNothingAndTriesNoOtherSource) {
  digests_[kDigestKey] = sha256_hex("something else");
  server_->route(std::string("/hub") + kSmallPath, CannedResponse{.body = body_});
  Result<OrderedJson> status = download();
  const std::string expected =
      "模型校验失败：期望 " + sha256_hex("something else") + "，实际 " + sha256_hex(body_);
  EXPECT_EQ(status.status().message(), expected);
  EXPECT_FALSE(fs::exists(model_file()));
  EXPECT_FALSE(fs::exists(model_file().string() + ".part"));
  EXPECT_EQ(gets(), std::vector<std::string>{std::string("/hub") + kSmallPath});
  EXPECT_EQ(events().back()["phase"], "error");
  EXPECT_EQ(events().back()["error"], expected);
}

TEST_F(ModelDownloadTest, MissingDigestIsRefusedBeforeAnyRequest) {
  server_->route(std::string("/hub") + kSmallPath, CannedResponse{.body = body_});
  EXPECT_EQ(download().status().message(), "模型 small-q5_1 缺少校验值，已拒绝下载");
  EXPECT_TRUE(server_->requests().empty());
  EXPECT_EQ(phases(), std::vector<std::string>{"error"});
  EXPECT_FALSE(gate_.busy);
}

TEST_F(ModelDownloadTest, SecondDownloadIsRefusedWithoutEvents) {
  ASSERT_TRUE(gate_.try_begin());
  EXPECT_EQ(download().status().message(), "已有一个模型正在下载，请等待它完成");
  EXPECT_TRUE(events().empty());
  EXPECT_TRUE(gate_.busy);  // the running download keeps its flag
  EXPECT_EQ(download("whisper", "nope").status().message(), "已有一个模型正在下载，请等待它完成");
}

TEST_F(ModelDownloadTest, UnknownModelSendsNoEvent) {
  EXPECT_EQ(download("whisper", "../..").status().message(), "未知的 STT 模型：whisper/../..");
  EXPECT_TRUE(events().empty());
}

TEST_F(ModelDownloadTest, StalledSourceEndsAtTheIdleLimitAndFreesTheFlag) {
  digests_[kDigestKey] = sha256_hex(body_);
  server_->route(std::string("/hub") + kSmallPath,
                 CannedResponse{.body = body_, .stall_after_bytes = 5});
  DownloadServices s = services();
  s.transfer.idle_timeout = std::chrono::milliseconds(300);
  s.tries = 2;
  Result<OrderedJson> status = local_stt_download_model(s, gate_, "whisper", "small-q5_1");
  const std::string last = server_->url("/alt/models") + kSmallPath;
  EXPECT_EQ(status.status().message(), "所有下载源均失败（最后尝试：" + last + "）");
  EXPECT_EQ(events().back()["error"], status.status().message());
  EXPECT_FALSE(gate_.busy);
  EXPECT_FALSE(fs::exists(model_file().string() + ".part"));
  EXPECT_EQ(gets(),
            (std::vector<std::string>{
                std::string("/hub") + kSmallPath, std::string("/hub") + kSmallPath,
                std::string("/mirror") + kSmallPath, std::string("/alt/models") + kSmallPath}));
}

TEST_F(ModelDownloadTest, RegionDecidesTheOrderOfSources) {
  digests_[kDigestKey] = sha256_hex(body_);
  server_->route(std::string("/hub") + kSmallPath, CannedResponse{.body = body_});
  region_ = "cn";
  ASSERT_TRUE(download().ok());
  EXPECT_EQ(gets(), (std::vector<std::string>{std::string("/alt/models") + kSmallPath,
                                              std::string("/mirror") + kSmallPath,
                                              std::string("/hub") + kSmallPath}));
}

TEST(ModelDownloadCandidates, RewriteRules) {
  ModelSources s;
  const std::string url = "https://huggingface.co/a/b.bin";
  EXPECT_EQ(model_download_candidates(s, url, "global"),
            (std::vector<std::string>{url, "https://hf-mirror.com/a/b.bin",
                                      "https://www.modelscope.cn/models/a/b.bin"}));
  EXPECT_EQ(model_download_candidates(s, "http://huggingface.co/a", "cn"),
            (std::vector<std::string>{"https://hf-mirror.com/a", "http://huggingface.co/a"}));
  EXPECT_EQ(model_download_candidates(s, "https://github.com/x", "cn"),
            std::vector<std::string>{"https://github.com/x"});
  EXPECT_EQ(runtime_download_sources(s, "v1.2.3", "r.tar.gz"),
            (std::vector<std::string>{
                "https://download.kavro.com/updates/v1.2.3/r.tar.gz",
                "https://github.com/kavro-ai/kavro-desktop/releases/download/v1.2.3/r.tar.gz",
                "https://ghfast.top/https://github.com/kavro-ai/kavro-desktop/releases/download/"
                "v1.2.3/r.tar.gz",
                "https://gh-proxy.com/https://github.com/kavro-ai/kavro-desktop/releases/download/"
                "v1.2.3/r.tar.gz"}));
}

}  // namespace
}  // namespace kavro::models::test
