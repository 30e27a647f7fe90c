// shell/live_providers_desk_test.cpp
// Provider connections in the real kavro-desk over its control socket, with
// the real capture program on its file input and loopback WebSocket peers
// speaking the direct JSON protocol: audio out, segments in, segments.json,
// the end of the stream on stop, no key in the logs, and the echo mark.
#include <gtest/gtest.h>

#include <algorithm>
#include <regex>

#include "shell/live_session_test_support.h"
#include "testing/websocket_server.h"

namespace kavro::shell::test {
namespace {

using namespace std::chrono_literals;
using testing::WsAction;
using testing::WsReceived;

constexpr char kKey[] = "sk-e2e-Secret-9f3a";

class LiveProvidersDeskTest : public ToneInputDeskTest {
 protected:
  fs::path session_dir(const std::string& id) const {
    return dir_ / "home" / "data" / "com.kavro.tolvimark" / "live-translations" / "recovery" / id;
  }
  // Answers the first audio frame with the given messages.
  static void script(testing::WebSocketServer& server, std::vector<std::string> replies) {
    auto sent = std::make_shared<std::atomic<bool>>(false);
    server.on_frame([sent, replies](const WsReceived& f) {
      std::vector<WsAction> out;
      if (f.kind == WsReceived::Kind::kBinary && !sent->exchange(true)) {
        for (const std::string& r : replies) out.push_back(WsAction::text(r));
      }
      return out;
    });
  }
  static Json connection(const std::string& source, const std::string& url) {
    return Json{{"source", source}, {"url", url}, {"provider", nullptr}, {"apiKey", kKey}};
  }
};

TEST_F(LiveProvidersDeskTest, DirectPeerGetsAudioAndGivesSegments) {
  auto server = testing::WebSocketServer::start();
  ASSERT_TRUE(server.ok());
  script(
      **server,
      {R"({"method":"recognizedTempResult","asr":"hel","streamId":"s1","startTs":100})",
       R"({"method":"recognizedResult","asr":"hello","streamId":"s1","startTs":100,"endTs":900})",
       R"({"method":"translatedResult","trans":"你好","streamId":"s1","startTs":100,"endTs":900,"SpeakerId":0})"});
  LiveDesk desk(dir_, file_input());
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();
  Json request = start_request("p1", {"mic", "system"});
  request["request"]["connections"] = Json::array({connection("mic", (*server)->url("/d"))});
  Line started = c.command("live_translation_start", request);
  ASSERT_TRUE(started.json.contains("ok")) << started.raw;

  auto stream_state = [](const std::string& state) {
    return [state](const Json& p) {
      return p.value("type", "") == "streamState" && p.value("state", "") == state &&
             p.value("source", "") == "mic" && p.value("epoch", 0) == 1;
    };
  };
  ASSERT_TRUE(c.wait_live(stream_state("connecting"), 10s));
  ASSERT_TRUE(c.wait_live(stream_state("connected"), 10s));
  ASSERT_TRUE(c.wait_live([](const Json& p) { return p.value("type", "") == "segment"; }, 20s));
  std::optional<Line> all = c.wait_live(
      [](const Json& p) {
        return p.value("type", "") == "segments" && p["segments"].size() == 1 &&
               p["segments"][0].value("isFinal", false);
      },
      10s);
  ASSERT_TRUE(all);
  // The event keeps the record's key order.
  const OrderedJson event = OrderedJson::parse(all->raw);
  std::vector<std::string> keys;
  for (const auto& item : event["payload"]["segments"][0].items()) keys.push_back(item.key());
  const std::vector<std::string> kKeys = {
      "id",      "sessionId", "epoch",   "source",           "recognizedText", "translatedText",
      "startMs", "endMs",     "isFinal", "providerStreamId", "taskId",         "echoOf",
      "speaker"};
  EXPECT_EQ(keys, kKeys);

  const OrderedJson file =
      OrderedJson::parse(testing::read_file(session_dir("p1") / "segments.json"));
  ASSERT_EQ(file.size(), 1u);
  keys.clear();
  for (const auto& item : file[0].items()) keys.push_back(item.key());
  EXPECT_EQ(keys, kKeys);
  const OrderedJson& seg = file[0];
  EXPECT_TRUE(std::regex_match(
      seg["id"].get<std::string>(),
      std::regex(
          "^p1:1:Mic:s1:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")))
      << seg["id"];
  EXPECT_EQ(seg["sessionId"], "p1");
  EXPECT_EQ(seg["source"], "mic");
  EXPECT_EQ(seg["recognizedText"], "hello");
  EXPECT_EQ(seg["translatedText"], "你好");
  EXPECT_EQ(seg["startMs"], 100);
  EXPECT_EQ(seg["endMs"], 900);
  EXPECT_EQ(seg["taskId"], "100");
  EXPECT_EQ(seg["echoOf"], nullptr);
  EXPECT_EQ(seg["speaker"], 1);

  EXPECT_EQ(c.ok("live_translation_stop"), Json(nullptr));
  // The direct protocol has no acknowledgement: the stream ends after its 3 s
  // finish wait and the close handshake (the waits are stepped on fake time in
  // the connection's own test).
  ASSERT_TRUE(c.wait_live(stream_state("closed"), 30s));
  // What the peer must see on its one connection: the audio frames, then
  // voiceEnd, then at most a close frame with code 1000 (the client waits for
  // the close handshake, but a peer may record it a moment later). Pings may
  // come at any point; nothing else may.
  (*server)->wait_until(
      [](const std::vector<WsReceived>& r) {
        return !r.empty() && r.back().kind == WsReceived::Kind::kClose;
      },
      5s);
  std::vector<WsReceived> got;
  for (const WsReceived& f : (*server)->received()) {
    if (f.kind != WsReceived::Kind::kPing) got.push_back(f);
  }
  EXPECT_EQ((*server)->connections(), 1u);
  const auto end = std::find_if(got.begin(), got.end(), [](const WsReceived& f) {
    return f.kind == WsReceived::Kind::kText && f.data == "{\"method\":\"voiceEnd\"}";
  });
  ASSERT_NE(end, got.end()) << "no voiceEnd among " << got.size() << " frames";
  EXPECT_GT(end - got.begin(), 0) << "no audio before voiceEnd";
  for (auto it = got.begin(); it != end; ++it) {
    EXPECT_EQ(it->kind, WsReceived::Kind::kBinary)
        << "frame " << it - got.begin() << ": " << it->data;
    EXPECT_EQ(it->data.size(), 640u) << "frame " << it - got.begin();
  }
  for (const WsReceived& f : got) EXPECT_EQ(f.connection, 0u);
  const std::vector<WsReceived> after(end + 1, got.end());
  ASSERT_LE(after.size(), 1u) << after.back().data;
  if (!after.empty()) {
    EXPECT_EQ(after[0].kind, WsReceived::Kind::kClose);
    EXPECT_EQ(after[0].data.substr(0, 5), "1000 ");
  }
  // The session finalises meanwhile (its idle event may come before "closed").
  EXPECT_EQ(c.ok("live_translation_state")["state"], "idle");

  // The key is written nowhere (logs included).
  size_t files = 0;
  for (const auto& entry : fs::recursive_directory_iterator(dir_.path())) {
    if (!entry.is_regular_file()) continue;
    ++files;
    EXPECT_EQ(testing::read_file(entry.path()).find(kKey), std::string::npos) << entry.path();
  }
  EXPECT_GT(files, 0u);
}

// Cleartext goes to any loopback address the address's prefix allows, here
// 127.0.0.10, and to no other host: a start naming one is refused before
// anything starts. The log names the endpoint with the key's first six
// characters and its length.
TEST_F(LiveProvidersDeskTest, CleartextGoesOnlyToALoopbackHost) {
  testing::WebSocketServerOptions options;
  options.bind_address = "127.0.0.10";
  auto server = testing::WebSocketServer::start(options);
  ASSERT_TRUE(server.ok()) << server.status().message();
  const std::string url = (*server)->url("/d");
  ASSERT_EQ(url.rfind("ws://127.0.0.10:", 0), 0u) << url;
  LiveDesk desk(dir_, file_input());
  ASSERT_TRUE(desk.connect());
  RawControlClient& c = desk.client();

  const std::string port = std::to_string((*server)->port());
  for (const std::string& refused :
       {"ws://127.0.0.1.example:" + port + "/d", "ws://127.0.0.10@example.invalid:" + port + "/d",
        "ws://localhost.example.invalid:" + port + "/d"}) {
    Json request = start_request("r1", {"mic"});
    request["request"]["connections"] = Json::array({connection("mic", refused)});
    Line answer = c.command("live_translation_start", request);
    EXPECT_EQ(answer.json.value("err", ""), "translation connection must use wss://")
        << refused << ": " << answer.raw;
    EXPECT_EQ(c.ok("live_translation_state")["state"], "idle") << refused;
  }

  Json request = start_request("p2", {"mic"});
  request["request"]["connections"] = Json::array({connection("mic", url)});
  Line started = c.command("live_translation_start", request);
  ASSERT_TRUE(started.json.contains("ok")) << started.raw;
  ASSERT_TRUE(c.wait_live(
      [](const Json& p) {
        return p.value("type", "") == "streamState" && p.value("state", "") == "connected";
      },
      10s));
  EXPECT_EQ((*server)->upgrades().size(), 1u);
  EXPECT_NE(desk.child().out_text().find("Live translation endpoint attached: source=Mic "
                                         "provider=backend url=" +
                                         url + " key=sk-e2e\u2026(len 18)"),
            std::string::npos)
      << desk.child().out_text();
  EXPECT_EQ(c.ok("live_translation_stop"), Json(nullptr));
  ASSERT_TRUE(c.wait_state("idle", 20s));
}

TEST_F(LiveProvidersDeskTest, MicrophoneEchoOfTheSystemAudioIsMarkedUnlessDualChannel) {
  for (bool dual : {false, true}) {
    SCOPED_TRACE(dual ? "dual channel" : "shared channel");
    auto mic = testing::WebSocketServer::start();
    auto sys = testing::WebSocketServer::start();
    ASSERT_TRUE(mic.ok() && sys.ok());
    script(
        **mic,
        {R"({"method":"recognizedResult","asr":"今天我们讨论预算","streamId":"m","startTs":1000,"endTs":2000})"});
    script(
        **sys,
        {R"({"method":"recognizedResult","asr":"今天我们讨论预算吧","streamId":"s","startTs":4000,"endTs":5000})"});
    LiveDesk desk(dir_, file_input());
    ASSERT_TRUE(desk.connect());
    RawControlClient& c = desk.client();
    Json request = start_request(dual ? "e2" : "e1", {"mic", "system"});
    request["request"]["dualChannel"] = dual;
    request["request"]["connections"] = Json::array(
        {connection("mic", (*mic)->url("/m")), connection("system", (*sys)->url("/s"))});
    Line started = c.command("live_translation_start", request);
    ASSERT_TRUE(started.json.contains("ok")) << started.raw;
    std::optional<Line> both = c.wait_live(
        [](const Json& p) {
          return p.value("type", "") == "segments" && p["segments"].size() == 2;
        },
        30s);
    ASSERT_TRUE(both);
    const Json& segs = both->json["payload"]["segments"];
    EXPECT_EQ(segs[0]["source"], "mic");
    EXPECT_EQ(segs[1]["source"], "system");
    if (dual) {
      EXPECT_EQ(segs[0]["echoOf"], nullptr);
    } else {
      EXPECT_EQ(segs[0]["echoOf"], segs[1]["id"]);
    }
    EXPECT_EQ(c.ok("live_translation_stop"), Json(nullptr));
    ASSERT_TRUE(c.wait_state("idle", 20s));
  }
}

}  // namespace
}  // namespace kavro::shell::test
