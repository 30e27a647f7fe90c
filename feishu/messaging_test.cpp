// feishu/messaging_test.cpp
// Each messaging command's request sequence against a loopback platform, and
// the settings facade's effects on the file, the secret store and the status.
#include "feishu/messaging.h"

#include <gtest/gtest.h>

#include "feishu/bot_lifecycle.h"
#include "testing/fake_app.h"
#include "testing/fake_clock.h"
#include "testing/fake_secret_backend.h"
#include "testing/http_server.h"
#include "testing/nested_json.h"
#include "testing/temp_dir.h"

namespace kavro::feishu {
namespace {

using testing::CannedResponse;

// The fixture routes every platform endpoint these commands use on one loopback server. A canned
// token answer is served beside them, so the tests check the order and bodies of requests rather
// than real platform behaviour.
class MessagingTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so env_ is built last and can capture handle_, clock_,
  // the server URL and both runners. Its secrets lambda reads secrets_ only when it is called, so
  // assigning secrets_ later in this body is soon enough.
  MessagingTest()
      : app_(temp_.path()),
        handle_(clock_),
        http_(std::move(testing::HttpServer::start().value())),
        env_{handle_,   [this] { return secrets_.get(); }, clock_, http_->url("/"), &timers_,
             &blocking_} {
    // The raw backend pointer is taken before ownership moves into the SecretStore. backend_ stays
    // valid only as long as secrets_ owns the backend.
    auto backend = std::make_unique<testing::FakeSecretBackend>();
    backend_ = backend.get();
    secrets_ = std::make_unique<secrets::SecretStore>(std::move(backend));
    // The baseline is a stored secret plus a settings file with an app ID and a target chat. Tests
    // that need one of these missing overwrite it, for example by saving a config without a target
    // chat or storing a blank secret.
    EXPECT_TRUE(secrets_->secret_set(secrets::kFeishuAppSecretAccount, "sec").ok());
    EXPECT_TRUE(
        save_config_file(app_.paths(), FeishuConfig{.app_id = "app1", .target_chat_id = "oc_t"})
            .ok());
    // One body answers every message and card route. It carries both card_id c1 and message_id
    // om_r, which is why a stream start answers {"cardId":"c1","messageId":"om_r"} and why the
    // push and finish routes sit under cards/c1.
    const std::string ok = R"({"code":0,"data":{"card_id":"c1","message_id":"om_r"}})";
    http_->route("/open-apis/auth/v3/tenant_access_token/internal",
                 CannedResponse{.body = R"({"code":0,"tenant_access_token":"t1"})"});
    http_->route("/open-apis/bot/v3/info",
                 CannedResponse{.body = R"({"code":0,"bot":{"app_name":"B","open_id":"ou"}})"});
    for (const char* path : {"/open-apis/im/v1/messages", "/open-apis/im/v1/messages/om1/reply",
                             "/open-apis/cardkit/v1/cards",
                             "/open-apis/cardkit/v1/cards/c1/elements/markdown_1/content",
                             "/open-apis/cardkit/v1/cards/c1/settings"}) {
      http_->route(path, CannedResponse{.body = ok});
    }
  }

  // "METHOD path" of every request but the token's, and the token count.
  std::vector<std::string> calls() const {
    std::vector<std::string> out;
    for (const auto& r : http_->requests()) {
      if (r.path != "/open-apis/auth/v3/tenant_access_token/internal") {
        out.push_back(r.method + " " + r.target);
      }
    }
    return out;
  }
  // Counts only token fetches, so tests can show whether the cached token was reused or a new one
  // was requested.
  size_t tokens() const { return http_->hits("/open-apis/auth/v3/tenant_access_token/internal"); }
  // Filters the recorded requests the same way calls() does, so body(i) is the parsed JSON body of
  // calls()[i]. at() throws when fewer requests were made, so a missing request fails the test
  // instead of reading past the end.
  Json body(size_t index) const {
    std::vector<testing::RecordedRequest> all;
    for (const auto& r : http_->requests()) {
      if (r.path != "/open-apis/auth/v3/tenant_access_token/internal") all.push_back(r);
    }
    return Json::parse(all.at(index).body);
  }

  testing::TempDir temp_;
  testing::FakeApp app_;
  testing::FakeClock clock_;
  FeishuHandle handle_;
  testing::FakeTaskRunner timers_{clock_};
  testing::FakeSecretBackend* backend_;
  std::unique_ptr<secrets::SecretStore> secrets_;
  std::unique_ptr<testing::HttpServer> http_;
  testing::FakeTaskRunner blocking_{clock_};  // a started loop stays parked here
  FeishuEnv env_;
};

TEST_F(MessagingTest, StreamingCardSequence) {
  // The start makes two calls: a POST to create the card, then a reply to om1 that carries it.
  // Push and finish each PUT the markdown element, and finish then PATCHes the card settings.
  Result<OrderedJson> started = feishu_stream_start(app_, env_, "om1", "ack");
  ASSERT_TRUE(started.ok()) << started.error();
  EXPECT_EQ(started->dump(), R"({"cardId":"c1","messageId":"om_r"})");
  // 12000 characters go in, but body(2) holds 9000 'x' followed by "\n\n…". Oversized markdown is
  // therefore cut to fit, not rejected.
  ASSERT_TRUE(feishu_stream_push(app_, env_, "c1", std::string(12000, 'x'), 1).ok());
  // With sequence 7, the content PUT carries 7 (body 3) and the settings PATCH carries 8 (body 4).
  ASSERT_TRUE(feishu_stream_finish(app_, env_, "c1", "done", 7).ok());
  EXPECT_EQ(calls(),
            (std::vector<std::string>{
                "POST /open-apis/cardkit/v1/cards", "POST /open-apis/im/v1/messages/om1/reply",
                "PUT /open-apis/cardkit/v1/cards/c1/elements/markdown_1/content",
                "PUT /open-apis/cardkit/v1/cards/c1/elements/markdown_1/content",
                "PATCH /open-apis/cardkit/v1/cards/c1/settings"}));
  // The reply names the card by id inside a JSON string with type "card". It does not embed the
  // card's full JSON.
  EXPECT_EQ(body(1)["content"], R"({"data":{"card_id":"c1"},"type":"card"})");
  EXPECT_EQ(body(2)["content"], std::string(9000, 'x') + "\n\n\u2026");
  EXPECT_EQ(body(3), Json::parse(R"({"content":"done","sequence":7})"));
  EXPECT_EQ(body(4)["sequence"], 8);
  // Five platform calls are made but only one token is fetched, because the cache serves push and
  // finish.
  EXPECT_EQ(tokens(), 1u);
}

TEST_F(MessagingTest, SummaryCardsAndTargets) {
  ASSERT_TRUE(feishu_send_summary_card(app_, env_, "T", "S", std::nullopt).ok());
  // A blank file_id counts as absent. Only "f1" adds a third card element: the first two cards
  // have 2 elements and the third has 3.
  ASSERT_TRUE(feishu_send_summary_card(app_, env_, "T", "S", " ").ok());
  ASSERT_TRUE(feishu_send_summary_card(app_, env_, "T", "S", "f1").ok());
  for (size_t i : {0, 1, 2}) {
    Json card = Json::parse(body(i)["content"].get<std::string>());
    EXPECT_EQ(card["elements"].size(), i == 2 ? 3u : 2u);
    EXPECT_EQ(body(i)["receive_id"], "oc_t");
    EXPECT_EQ(body(i)["msg_type"], "interactive");
  }
  // A whitespace-only chat_id falls back to the configured oc_t. " oc_x" is sent exactly as given,
  // so whitespace decides only whether the id is empty and is never trimmed.
  ASSERT_TRUE(feishu_send_text(app_, env_, "hi", "  ").ok());
  EXPECT_EQ(body(3)["receive_id"], "oc_t");
  ASSERT_TRUE(feishu_send_text(app_, env_, "hi", " oc_x").ok());
  EXPECT_EQ(body(4)["receive_id"], " oc_x");

  // Once the target chat is removed from the settings, both commands fail before any request is
  // made. The unchanged request count proves this.
  ASSERT_TRUE(save_config_file(app_.paths(), FeishuConfig{.app_id = "app1"}).ok());
  size_t before = http_->requests().size();
  EXPECT_EQ(feishu_send_text(app_, env_, "hi", std::nullopt).error(), "No target chat configured");
  EXPECT_EQ(feishu_send_summary_card(app_, env_, "T", "S", "f").error(),
            "No target chat configured");
  EXPECT_EQ(http_->requests().size(), before);
}

// Replies reuse one cached token. Each connection test fetches its own token, which takes the
// count from 1 to 3. stop_bot empties the cache, so the next reply fetches a fourth.
TEST_F(MessagingTest, TokenCacheAcrossCommands) {
  ASSERT_TRUE(feishu_reply_text(app_, env_, "om1", "a").ok());
  ASSERT_TRUE(feishu_reply_text(app_, env_, "om1", "b").ok());
  EXPECT_EQ(tokens(), 1u);
  Result<OrderedJson> tested = feishu_test_connection(app_, env_);
  ASSERT_TRUE(tested.ok()) << tested.error();
  EXPECT_EQ(tested->dump(), R"({"ok":true,"botName":"B","openId":"ou"})");
  ASSERT_TRUE(feishu_test_connection(app_, env_).ok());
  EXPECT_EQ(tokens(), 3u);
  stop_bot(app_, env_, std::nullopt);  // a stop clears the cache
  ASSERT_TRUE(feishu_reply_text(app_, env_, "om1", "c").ok());
  EXPECT_EQ(tokens(), 4u);
  // A message id of ".." is rejected with "Invalid Feishu id" before the reply is attempted.
  EXPECT_EQ(feishu_reply_text(app_, env_, "..", "c").error(), "Invalid Feishu id: ..");

  // A whitespace-only secret counts as not configured, just like a missing one.
  ASSERT_TRUE(secrets_->secret_set(secrets::kFeishuAppSecretAccount, "  ").ok());
  EXPECT_EQ(feishu_reply_text(app_, env_, "om1", "d").error(),
            "Feishu App Secret is not configured");
}

// Each case replaces the bot/v3/info route. The first two cases nest 100,000 levels deep, inside
// "bot" or as the whole body, and must fail with the 512-level error. The third is larger than
// kPlatformAnswerBytes and must fail on the 1048576-byte limit without being parsed.
TEST_F(MessagingTest, TestConnectionRefusesDeepAndHugeBotInfo) {
  // 100,000 levels once ended the program with SIGSEGV; more than the answer
  // cap was read whole.
  const std::string deep = testing::nested_json(100'000, false);
  const struct {
    std::string body;
    std::string error;
  } cases[] = {
      {R"({"code":0,"bot":)" + deep + "}", "JSON nested deeper than 512 levels"},
      {deep, "JSON nested deeper than 512 levels"},
      {R"({"code":0,"bot":{"app_name":")" + std::string(kPlatformAnswerBytes, 'x') + R"("}})",
       "Feishu bot info failed: the response body is larger than the limit of 1048576 bytes"},
  };
  for (const auto& c : cases) {
    http_->route("/open-apis/bot/v3/info", CannedResponse{.body = c.body});
    Result<OrderedJson> tested = feishu_test_connection(app_, env_);
    ASSERT_FALSE(tested.ok());
    EXPECT_EQ(tested.error(), c.error);
  }
}

// One row per facade call: the file, the stored secret and the state after it.
TEST_F(MessagingTest, FacadeTable) {
  // The table starts with no stored secret, so hasSecret and the stored secret are false or absent
  // until a row stores one.
  ASSERT_TRUE(secrets_->secret_delete(secrets::kFeishuAppSecretAccount).ok());
  struct Row {
    std::string channel;
    Json config;
    std::optional<std::string> secret;
    std::string error;  // empty: success
    std::optional<std::string> stored_secret;
    std::string state;
    std::string app_id;
  };
  // Rows build on each other, because every call writes the same file and secret. The channel name
  // is case-sensitive. appId " a1 " is saved trimmed. A blank secret is not stored, while " s2 "
  // is stored as s2, and only then does enabling move the state to connecting. Rows without a
  // secret keep s2, and an empty config clears the app ID.
  const std::vector<Row> rows = {
      {"Feishu", Json{{"appId", "a"}}, "s", "Unknown bot channel: Feishu", std::nullopt, "disabled",
       "app1"},
      {"", Json{{"appId", "a"}}, "s", "Unknown bot channel: ", std::nullopt, "disabled", "app1"},
      {"feishu", Json{{"enabled", "yes"}}, "s", "", std::nullopt, "disabled", "app1"},
      {"feishu", Json{{"appId", " a1 "}, {"enabled", true}}, "   ", "", std::nullopt, "disabled",
       "a1"},
      {"feishu", Json{{"appId", "a1"}, {"enabled", true}}, " s2 ", "", "s2", "connecting", "a1"},
      {"feishu", Json{{"appId", "a1"}, {"enabled", false}}, std::nullopt, "", "s2", "disabled",
       "a1"},
      {"feishu", Json::object(), std::nullopt, "", "s2", "disabled", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.config.dump());
    Result<OrderedJson> saved = bot_config_save(app_, env_, row.channel, row.config, row.secret);
    // A string "enabled" must fail even though its error column is empty; only its failure is
    // checked, not its text.
    if (!row.error.empty() ||
        (row.config.contains("enabled") && row.config["enabled"].is_string())) {
      ASSERT_FALSE(saved.ok());
      if (!row.error.empty()) {
        EXPECT_EQ(saved.error(), row.error);
      }
    } else {
      ASSERT_TRUE(saved.ok()) << saved.error();
      EXPECT_EQ((*saved)["hasSecret"], row.stored_secret.has_value());
    }
    // secret_get returns an optional, and std::nullopt in stored_secret means no secret is stored.
    EXPECT_EQ(secrets_->secret_get(secrets::kFeishuAppSecretAccount).value(), row.stored_secret);
    EXPECT_EQ(handle_.status_snapshot().state, row.state);
    EXPECT_EQ(load_config(app_.paths(), *secrets_)->app_id, row.app_id);
  }
  // The bot is stopped before the reset. The reset writes default settings and removes the secret
  // (hasSecret false), so a later start fails for lack of credentials.
  stop_bot(app_, env_, std::nullopt);
  Result<OrderedJson> reset = bot_reset(app_, env_, "feishu");
  ASSERT_TRUE(reset.ok());
  EXPECT_EQ(
      reset->dump(),
      R"({"appId":"","targetChatId":"","enabled":false,"pushSummary":true,"hasSecret":false})");
  EXPECT_EQ(bot_start(app_, env_, "feishu").error(), "Feishu App ID / Secret is not configured");
  EXPECT_EQ(bot_state(env_, "feishu")->at("state"), "disabled");
  EXPECT_EQ(bot_state(env_, "FEISHU").error(), "Unknown bot channel: FEISHU");
}

}  // namespace
}  // namespace kavro::feishu
