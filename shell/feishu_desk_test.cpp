// shell/feishu_desk_test.cpp
// The Feishu bot in the real kavro-desk (--headless, with its control socket)
// against a loopback platform: REST routes on testing/http_server and the
// long connection on testing/websocket_server. Saving the settings (or
// registering a new app through a loopback accounts service) brings the bot
// online, and a chat message pushed on the long connection reaches the
// control socket as "bot-event".
#include <gtest/gtest.h>

#include "feishu/frame_codec.h"
#include "shell/desktop_app_test_fixture.h"
#include "testing/http_server.h"
#include "testing/websocket_server.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::ControlClient;
using testing::CannedResponse;
using testing::WsAction;
using testing::WsReceived;

const char* kMessage =
    R"({"header":{"event_id":"ev1","event_type":"im.message.receive_v1"},"event":{"message":)"
    R"({"message_id":"om_1","chat_id":"oc_1","chat_type":"p2p","message_type":"text",)"
    R"("content":"{\"text\":\"hello bot\"}"},)"
    R"("sender":{"sender_id":{"open_id":"ou_user"},"sender_type":"user"}}})";

std::string event_frame(std::string payload) {
  feishu::PbbFrame frame;
  frame.seq_id = 1;
  frame.service = 7;
  frame.method = 1;
  frame.headers = {{"type", "event"}, {"message_id", "m1"}, {"sum", "1"}, {"seq", "0"}};
  frame.payload = std::move(payload);
  return feishu::encode_frame(frame);
}

// The open platform: tenant token, bot info and the endpoint request that
// names the long connection.
class FeishuDeskTest : public ::testing::Test {
 protected:
  FeishuDeskTest()
      : rest_(std::move(testing::HttpServer::start().value())),
        ws_(std::move(testing::WebSocketServer::start().value())) {
    rest_->route("/open-apis/auth/v3/tenant_access_token/internal",
                 CannedResponse{.body = R"({"code":0,"tenant_access_token":"t-1","expire":7200})"});
    rest_->route("/open-apis/bot/v3/info",
                 CannedResponse{.body = R"({"code":0,"bot":{"open_id":"ou_bot"}})"});
    rest_->route(
        "/callback/ws/endpoint",
        CannedResponse{.body = R"({"code":0,"data":{"URL":")" + ws_->url("/ws?service_id=7") +
                               R"(","ClientConfig":{"PingInterval":120}}})"});
  }

  void start_desk(test::Env extra = {}) {
    test::Env env = test::private_env(dir_);
    env["KAVRO_FEISHU_BASE_URL"] = rest_->url("");
    for (auto& [k, v] : extra) env[k] = v;
    desk_ = std::make_unique<Child>(test::desk_binary(),
                                    std::vector<std::string>{"--headless", "--control-socket",
                                                             (dir_ / "control.sock").string()},
                                    env, dir_ / "desk");
    ASSERT_TRUE(desk_->started());
    ASSERT_TRUE(client_.connect(dir_ / "control.sock")) << desk_->err_text();
    // The secret store opens during start-up, after the socket answers.
    ASSERT_TRUE(
        test::poll_until([&] { return client_.command("feishu_config_get").contains("ok"); },
                         std::chrono::seconds(30)))
        << desk_->err_text();
  }

  // The next event of that name (others are passed over); none when the
  // program goes silent for 30 s.
  std::optional<Json> next_event(const std::string& name,
                                 const std::function<bool(const Json&)>& wanted = {}) {
    for (;;) {
      std::optional<Json> line = client_.next_event();
      if (!line) return std::nullopt;
      if ((*line)["event"] == name && (!wanted || wanted((*line)["payload"]))) {
        return (*line)["payload"];
      }
    }
  }
  std::optional<Json> state_event(const std::string& state) {
    return next_event("feishu-state",
                      [&](const Json& p) { return p["state"] == state || p["state"] == "error"; });
  }

  // A chat message pushed on the long connection arrives as "bot-event" and
  // is acknowledged on the connection.
  void message_arrives() {
    ASSERT_TRUE(ws_->wait_for_connections(1, std::chrono::seconds(30)));
    ws_->act(0, {WsAction::binary(event_frame(kMessage))});
    std::optional<Json> event = next_event("bot-event");
    ASSERT_TRUE(event.has_value()) << desk_->err_text();
    EXPECT_EQ(event->dump(),
              R"({"channel":"feishu","chatId":"oc_1","chatType":"p2p","eventId":"ev1",)"
              R"("eventType":"im.message.receive_v1","mentionedBot":false,"mentions":[],)"
              R"("messageId":"om_1","messageType":"text","senderId":"ou_user",)"
              R"("senderType":"user","text":"hello bot"})");
    ASSERT_TRUE(ws_->wait_until(
        [](const std::vector<WsReceived>& received) {
          for (const WsReceived& r : received) {
            if (r.kind != WsReceived::Kind::kBinary) continue;
            Result<feishu::PbbFrame> frame = feishu::decode_frame(r.data);
            if (frame.ok() && frame->payload.find("\"code\":200") != std::string::npos) return true;
          }
          return false;
        },
        std::chrono::seconds(30)));
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::HttpServer> rest_;
  std::unique_ptr<testing::WebSocketServer> ws_;
  std::unique_ptr<Child> desk_;
  ControlClient client_;
};

TEST_F(FeishuDeskTest, SavedSettingsBringTheBotOnlineAndMessagesArrive) {
  start_desk();
  EXPECT_EQ(client_.command("bot_state", {{"channel", "feishu"}})["ok"]["state"], "disabled");

  const Json saved =
      client_.command("bot_config_save", {{"channel", "feishu"},
                                          {"config", {{"appId", "cli_a"}, {"enabled", true}}},
                                          {"secret", " sec-1 "}});
  ASSERT_TRUE(saved.contains("ok")) << saved.dump();
  EXPECT_EQ(saved["ok"]["hasSecret"], true);
  std::optional<Json> online = state_event("online");
  ASSERT_TRUE(online.has_value()) << desk_->err_text();
  ASSERT_EQ((*online)["state"], "online") << online->dump();

  // The endpoint request carried the saved App ID and the trimmed secret.
  bool asked = false;
  for (const testing::RecordedRequest& r : rest_->requests()) {
    if (r.path != "/callback/ws/endpoint") continue;
    asked = true;
    EXPECT_EQ(r.body, R"({"AppID":"cli_a","AppSecret":"sec-1"})");
  }
  EXPECT_TRUE(asked);
  message_arrives();

  // Stopping from the page ends the connection's loop.
  EXPECT_EQ(
      client_.command("bot_stop", {{"channel", "feishu"}, {"reason", "logged_out"}})["ok"].value(
          "reason", ""),
      "logged_out");
}

TEST_F(FeishuDeskTest, RegisteredAppComesOnline) {
  auto accounts = std::move(testing::HttpServer::start().value());
  accounts->route("/oauth/v1/app/registration", [](const testing::RecordedRequest& r) {
    if (r.body.rfind("action=begin", 0) == 0) {
      return CannedResponse{.body = R"({"device_code":"dc","interval":2,)"
                                    R"("verification_uri_complete":"https://verify.test/d?c=1"})"};
    }
    return CannedResponse{.body = R"({"client_id":"cli_new","client_secret":"sec-new"})"};
  });
  start_desk({{"KAVRO_FEISHU_ACCOUNTS_URL", accounts->url("")},
              {"KAVRO_LARK_ACCOUNTS_URL", accounts->url("/lark")}});

  const Json begun = client_.command("feishu_register_begin", {{"name", "Bot"}, {"desc", nullptr}});
  EXPECT_EQ(begun["ok"].dump(),
            R"({"expiresInSecs":600,"intervalSecs":2,"url":"https://verify.test/d?c=1&from=sdk)"
            R"(&source=kavro-desktop&tp=sdk&name=Bot"})")
      << begun.dump();
  const Json polled = client_.command("feishu_register_poll");
  ASSERT_TRUE(polled.contains("ok")) << polled.dump();
  EXPECT_EQ(polled["ok"]["status"], "success");
  EXPECT_EQ(polled["ok"]["config"]["appId"], "cli_new");
  EXPECT_EQ(polled["ok"]["config"]["hasSecret"], true);
  std::optional<Json> online = state_event("online");
  ASSERT_TRUE(online.has_value()) << desk_->err_text();
  ASSERT_EQ((*online)["state"], "online") << online->dump();
  message_arrives();

  // The secret is kept only by the secret store (its owner-only file here).
  const fs::path data = dir_ / "home" / "data" / "com.kavro.tolvimark";
  for (const auto& entry : fs::recursive_directory_iterator(data)) {
    if (!entry.is_regular_file()) continue;
    if (testing::read_file(entry.path()).find("sec-new") == std::string::npos) continue;
    EXPECT_EQ(entry.path().parent_path(), data / "secrets") << entry.path();
  }
  EXPECT_EQ(client_.command("feishu_register_cancel")["ok"], nullptr);
}

}  // namespace
}  // namespace kavro::shell
