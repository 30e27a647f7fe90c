// shell/live_vendor_desk_test.cpp
// A vendor provider in the real kavro-desk over its control socket: the
// Volcano Engine client against its loopback fake, with the real capture
// program on its file input, for a session with an automatic source and no
// translation. Headers, the start request, the audio requests, replies into
// segments, a provider failure and its reconnect, the finish, and no key in
// any file the desk wrote.
#include <gtest/gtest.h>

#include <regex>

#include "shell/live_session_test_support.h"
#include "testing/volc_fake.h"

namespace kavro::shell::test {
namespace {

using namespace std::chrono_literals;
using testing::VolcReply;
using testing::VolcRequestSeen;

constexpr char kVolcKey[] = "volc-e2e-Key-71c2";

class LiveVendorDeskTest : public ToneInputDeskTest {};

bool is_uuid_v4(const std::string& s) {
  static const std::regex re(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

TEST_F(LiveVendorDeskTest, VolcStreamThroughTheDesk) {
  auto fake = testing::VolcFake::start();
  ASSERT_TRUE(fake.ok()) << fake.error();
  // After eight audio requests of the first connection (so the capture is
  // past 500 ms): a subtitle, its end without text, a translation the
  // session does not want, then a failure. A finish is answered with 152.
  auto audio_seen = std::make_shared<std::atomic<int>>(0);
  (*fake)->on_request([audio_seen](const VolcRequestSeen& r) {
    std::vector<VolcReply> out;
    if (r.event == 200u && r.connection == 0 && audio_seen->fetch_add(1) == 7) {
      out.push_back({651, "你好", 500});
      out.push_back({652, "", 0, 1500});
      out.push_back({655, "hello", 500, 1500});
      out.push_back({153, "", 0, 0, false, 7});
    } else if (r.event == 102u) {
      out.push_back({152});
    }
    return out;
  });
  LiveDesk desk(dir_, file_input());
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  Json request = start_request("v1", {"mic", "system"});
  request["request"]["sourceLanguage"] = "auto";
  request["request"]["targetLanguage"] = "none";
  request["request"]["connections"] =
      Json::array({Json{{"source", "mic"},
                        {"url", (*fake)->server().url("/api/v3/ast")},
                        {"provider", "volc"},
                        {"apiKey", std::string("  ") + kVolcKey + "  "}}});
  Line started = c.command("live_translation_start", request);
  ASSERT_TRUE(started.json.contains("ok")) << started.raw;

  std::optional<Line> final_segment = c.wait_live(
      [](const Json& p) {
        return p.value("type", "") == "segments" && p["segments"].size() == 1 &&
               p["segments"][0].value("isFinal", false);
      },
      30s);
  ASSERT_TRUE(final_segment);
  const Json seg = final_segment->json["payload"]["segments"][0];
  EXPECT_EQ(seg["recognizedText"], "你好");
  EXPECT_EQ(seg["translatedText"], "");
  EXPECT_EQ(seg["startMs"], 500);
  EXPECT_EQ(seg["endMs"], 1500);
  EXPECT_EQ(seg["speaker"], 1);
  ASSERT_TRUE(c.wait_live(
      [](const Json& p) {
        return p.value("type", "") == "error" &&
               p.value("message", "") == "火山翻译会话失败（SessionFailed）：状态码 7";
      },
      10s));
  // The reconnect starts a new provider session.
  ASSERT_TRUE((*fake)->server().wait_for_connections(2, 20s));
  ASSERT_TRUE((*fake)->server().wait_until(
      [](const std::vector<testing::WsReceived>& got) {
        return std::count_if(got.begin(), got.end(),
                             [](const auto& f) { return f.connection == 1; }) >= 3;
      },
      20s));

  EXPECT_EQ(c.ok("live_translation_stop"), Json(nullptr));
  ASSERT_TRUE(c.wait_live(
      [](const Json& p) {
        return p.value("type", "") == "streamState" && p.value("state", "") == "closed" &&
               p.value("source", "") == "mic";
      },
      10s));

  EXPECT_TRUE((*fake)->problems().empty()) << ::testing::PrintToString((*fake)->problems());
  std::vector<testing::WsUpgrade> upgrades = (*fake)->server().upgrades();
  ASSERT_GE(upgrades.size(), 2u);
  EXPECT_EQ(upgrades[0].header("x-api-key"), kVolcKey);
  EXPECT_EQ(upgrades[0].header("x-api-resource-id"), "volc.service_type.10053");
  EXPECT_TRUE(is_uuid_v4(upgrades[0].header("x-api-connect-id").value_or("")));

  std::vector<VolcRequestSeen> got = (*fake)->requests();
  ASSERT_GE(got.size(), 4u);
  const VolcRequestSeen& first = got[0];
  EXPECT_EQ(first.event, 100u);
  EXPECT_EQ(first.mode, "s2t");
  EXPECT_FALSE(first.source_language.has_value());
  EXPECT_EQ(first.target_language, "zh");
  EXPECT_EQ(first.auto_source, 1u);
  EXPECT_FALSE(first.audio.has_value());
  std::set<std::string> session_ids;
  for (size_t i = 0; i < got.size(); ++i) {
    const VolcRequestSeen& r = got[i];
    session_ids.insert(r.session_id.value_or(""));
    const bool before_finish = i + 1 < got.size() && got[i + 1].event == 102u;
    if (r.event == 200u && !before_finish) {
      EXPECT_EQ(r.audio.value_or("").size(), 3200u) << i;
    }
  }
  EXPECT_EQ(session_ids.size(), 2u);
  EXPECT_EQ(got.back().event, 102u);
  EXPECT_EQ(got.back().connection, 1u);
  EXPECT_TRUE(c.wait_state("idle", 20s));

  // The key is written nowhere (logs included).
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(testing::read_file(entry.path()).find(kVolcKey), std::string::npos) << entry.path();
  }
  EXPECT_GT(files, 0u);
}

}  // namespace
}  // namespace kavro::shell::test
