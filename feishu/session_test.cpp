// feishu/session_test.cpp
// The long connection through the real loop: a loopback platform (REST routes
// and a WebSocket server) and timers on fake time. Also the frame handling and
// the bot-event payload on their own, and the back-off bounds.
#include "feishu/session.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "feishu/bot_control.h"
#include "feishu/bot_lifecycle.h"
#include "testing/eventually.h"
#include "testing/fake_app.h"
#include "testing/fake_clock.h"
#include "testing/fake_secret_backend.h"
#include "testing/http_server.h"
#include "testing/nested_json.h"
#include "testing/temp_dir.h"
#include "testing/websocket_server.h"

namespace kavro::feishu {
namespace {

using namespace std::chrono_literals;
using testing::CannedResponse;
using testing::WsAction;
using testing::WsReceived;

// A receive event whose content is itself a JSON string and whose one mention, "@_user_1", carries
// the open id ou_bot, which the fixture's bot info also reports; its text keeps the mention key.
const char* kEvent =
    R"({"header":{"event_id":"e1","event_type":"im.message.receive_v1"},"event":{"message":)"
    R"({"message_id":"om1","chat_id":"oc1","chat_type":"group","message_type":"text",)"
    R"("content":"{\"text\":\"@_user_1 hi \"}","mentions":[{"key":"@_user_1","id":{"open_id":"ou_bot"}}]},)"
    R"("sender":{"sender_id":{"open_id":"ou_u"},"sender_type":"user"}}})";

// Builds one encoded event frame: `sum` is the number of fragments of `message_id` and `seq` this
// fragment's index from 0. Service 42 matches the service_id=42 in the endpoint URLs the loop
// tests use.
std::string data_frame(const std::string& message_id, uint64_t sum, uint64_t seq,
                       std::string payload, const char* type = "event") {
  PbbFrame frame;
  frame.seq_id = 5;
  frame.service = 42;
  frame.method = 1;
  frame.headers = {{"type", type},
                   {"message_id", message_id},
                   {"sum", std::to_string(sum)},
                   {"seq", std::to_string(seq)}};
  frame.payload = std::move(payload);
  return encode_frame(frame);
}

using kavro::testing::eventually;

// The bot's open connections: a move of the generation ends the earlier
// generations' ones once, as stale (without blocking); the program's end ends
// every one still registered, and after it none registers.
TEST(FeishuHandleConnectionsTest, AMoveEndsEarlierOnesAndTheProgramsEndEndsAll) {
  testing::FakeClock clock;
  FeishuHandle handle(clock);
  std::vector<std::string> ended;
  const auto ends = [&ended](std::string name) {
    return [&ended, name](bool program_ending) {
      ended.push_back(name + (program_ending ? ": program end" : ": stale"));
    };
  };
  // Registered under the current generation, so it opens; the returned id is what
  // remove_connection takes.
  const std::optional<uint64_t> first = handle.add_connection(handle.generation(), ends("first"));
  ASSERT_TRUE(first.has_value());
  // Moving the generation calls the earlier connection's end callback at once with program_ending
  // false, before next_generation returns.
  const uint64_t second_generation = handle.next_generation();
  EXPECT_EQ(ended, std::vector<std::string>{"first: stale"});
  // A connection of a generation that has moved on does not open.
  EXPECT_FALSE(handle.add_connection(second_generation - 1, ends("late")).has_value());
  const std::optional<uint64_t> second = handle.add_connection(second_generation, ends("second"));
  ASSERT_TRUE(second.has_value());
  // Only the second is ended here: the first, though still registered, was already ended as stale
  // and is not called again.
  handle.next_generation();
  EXPECT_EQ(ended, (std::vector<std::string>{"first: stale", "second: stale"}));
  // After its removal the first is skipped by close_connections, while the second, ended as stale
  // but still registered, is ended again with program_ending true.
  handle.remove_connection(*first);
  handle.close_connections();
  EXPECT_EQ(ended,
            (std::vector<std::string>{"first: stale", "second: stale", "second: program end"}));
  // Once the program's end has run, even the current generation can no longer register.
  EXPECT_FALSE(handle.add_connection(handle.generation(), ends("after")).has_value());
}

TEST(BotEventTest, PayloadKeysInByteOrderAndMentionMatching) {
  std::optional<Json> event = bot_event_payload(kEvent, "ou_bot");
  ASSERT_TRUE(event.has_value());
  // Keys come out sorted and the mention's id object is copied as it is; text keeps the "@_user_1"
  // key.
  EXPECT_EQ(event->dump(),
            R"({"channel":"feishu","chatId":"oc1","chatType":"group","eventId":"e1",)"
            R"("eventType":"im.message.receive_v1","mentionedBot":true,"mentions":[{"id":)"
            R"({"open_id":"ou_bot"},"key":"@_user_1"}],"messageId":"om1","messageType":"text",)"
            R"("senderId":"ou_u","senderType":"user","text":"@_user_1 hi "})");
  EXPECT_FALSE((*bot_event_payload(kEvent, "ou_other"))["mentionedBot"]);
  EXPECT_TRUE((*bot_event_payload(kEvent, ""))["mentionedBot"]);
  // A mention whose id is a plain string rather than an object also matches the bot's open id.
  Json text_id = Json::parse(kEvent);
  text_id["event"]["message"]["mentions"][0]["id"] = "ou_bot";
  EXPECT_TRUE((*bot_event_payload(text_id.dump(), "ou_bot"))["mentionedBot"]);
  Json bare = Json::parse(R"({"header":{"event_type":"im.message.receive_v1"}})");
  // Each missing field becomes an empty string, mentions an empty list, and with no mentions
  // mentionedBot is false.
  EXPECT_EQ(
      (*bot_event_payload(bare.dump(), "")),
      Json::parse(R"({"channel":"feishu","chatId":"","chatType":"","eventId":"",)"
                  R"("eventType":"im.message.receive_v1","mentionedBot":false,"mentions":[],)"
                  R"("messageId":"","messageType":"","senderId":"","senderType":"","text":""})"));
  // Unparsable JSON and any event type other than im.message.receive_v1 give no payload.
  EXPECT_FALSE(bot_event_payload("{", "").has_value());
  EXPECT_FALSE(bot_event_payload(R"({"header":{"event_type":"x"}})", "").has_value());
}

TEST(BotEventTest, DeepPayloadsAndContentAreRefusedWithoutACrash) {
  // 100,000 levels where a member is copied whole (the message) once crashed
  // the program; now the payload is refused like any other unreadable one.
  const std::string deep = testing::nested_json(100'000, false);
  // The deep value sits in the message's mentions, so the whole event is refused.
  const std::string deep_message =
      R"({"header":{"event_type":"im.message.receive_v1"},"event":{"message":{"mentions":)" + deep +
      "}}}";
  EXPECT_FALSE(bot_event_payload(deep_message, "ou_bot").has_value());
  // Deep message content is only text that does not read: the event stays.
  Json deep_content = Json::parse(kEvent);
  deep_content["event"]["message"]["content"] = deep;
  std::optional<Json> event = bot_event_payload(deep_content.dump(), "ou_bot");
  ASSERT_TRUE(event.has_value());
  // Content that does not parse leaves text empty while the other fields are filled as usual.
  EXPECT_EQ((*event)["text"], "");
  EXPECT_EQ((*event)["messageId"], "om1");
}

TEST(HandleFrameTest, AcksReassemblesAndChecksTheHandshake) {
  testing::FakeClock clock;
  FragmentCache cache(clock);
  std::vector<std::string> pushed, emitted;
  bool queue_open = true;
  auto push = [&](std::string f) {
    if (!queue_open) return false;
    pushed.push_back(std::move(f));
    return true;
  };
  auto emit = [&](std::string_view p) { emitted.emplace_back(p); };
  // A byte that does not decode is neither acknowledged nor emitted: only the two fragments below
  // produce acks.
  EXPECT_EQ(handle_frame("\x0f", cache, push, emit), std::nullopt);  // undecodable: dropped
  EXPECT_EQ(handle_frame(data_frame("m", 2, 1, "B"), cache, push, emit), std::nullopt);
  // The fragment with seq 1 arrives first; nothing is emitted until seq 0 completes the set, and
  // the parts join in seq order, "A" then "B".
  EXPECT_EQ(handle_frame(data_frame("m", 2, 0, "A"), cache, push, emit), std::nullopt);
  EXPECT_EQ(emitted, std::vector<std::string>{"AB"});
  ASSERT_EQ(pushed.size(), 2u);
  // The first ack answers the first frame received, the seq-1 fragment.
  EXPECT_EQ(pushed[0], encode_frame(ack_frame(*decode_frame(data_frame("m", 2, 1, "B")))));
  // Another type is acknowledged but not forwarded; a full queue neither.
  handle_frame(data_frame("n", 1, 0, "{}", "card"), cache, push, emit);
  EXPECT_EQ(pushed.size(), 3u);
  // With the queue refusing, the ack cannot be sent, and the complete single-fragment payload "X"
  // is not emitted either.
  queue_open = false;
  handle_frame(data_frame("p", 1, 0, "X"), cache, push, emit);
  EXPECT_EQ(emitted.size(), 1u);

  PbbFrame refused;
  refused.headers = {{"handshake-status", "1"}, {"handshake-msg", "bad app"}};
  EXPECT_EQ(handle_frame(encode_frame(refused), cache, push, emit),
            "Feishu handshake failed: bad app (status 1)");
  // Status "0" is an accepted handshake and gives no error.
  refused.headers = {{"handshake-status", "0"}};
  EXPECT_EQ(handle_frame(encode_frame(refused), cache, push, emit), std::nullopt);
  // The header name matches regardless of case, and without handshake-msg the text says "handshake
  // rejected".
  refused.headers = {{"Handshake-Status", "7"}};
  EXPECT_EQ(handle_frame(encode_frame(refused), cache, push, emit),
            "Feishu handshake failed: handshake rejected (status 7)");
}

TEST(BackoffTest, PeriodsAndWaits) {
  EXPECT_EQ(ping_period(2), 5s);
  EXPECT_EQ(ping_period(30), 30s);
  EXPECT_EQ(ping_period(1000), 300s);
  // 2 × 5 + 10 = 20 is under the floor, so the limit is 90 s; for 300 s it is 2 × 300 + 10 = 610
  // s.
  EXPECT_EQ(silence_limit(5s), 90s);
  EXPECT_EQ(silence_limit(300s), 610s);
  testing::FakeClock clock;
  int backoff = 1;
  // The back-off doubles from 1 and stays at 32; for each value every sampled sub-second time
  // gives a wait between 1 s and the back-off.
  for (int expected_max : {1, 2, 4, 8, 16, 32, 32}) {
    for (int64_t nanos : {0LL, 1LL, 999'999'999LL, 31LL}) {
      clock.set_wall(std::chrono::system_clock::time_point(std::chrono::nanoseconds(nanos)));
      std::chrono::seconds wait = backoff_wait(clock, backoff);
      EXPECT_GE(wait, 1s);
      EXPECT_LE(wait, std::chrono::seconds(expected_max));
    }
    backoff = std::min(backoff * 2, 32);
  }
  clock.set_wall(std::chrono::system_clock::time_point(std::chrono::nanoseconds(31)));
  // 31 mod 32 = 31, plus 1 gives the longest wait, 32 s.
  EXPECT_EQ(backoff_wait(clock, 32), 32s);
}

// The bot against a loopback platform, with timers on fake time.
class SessionLoopTest : public ::testing::Test {
 protected:
  // Timers run on fake time through timers_, while HTTP and dialling run on a real two-thread
  // pool; the REST base is the loopback HTTP server.
  SessionLoopTest()
      : app_(temp_.path()),
        handle_(clock_),
        timers_(clock_),
        http_(std::move(testing::HttpServer::start().value())),
        ws_(std::move(testing::WebSocketServer::start().value())),
        env_{handle_,   [this] { return secrets_.get(); }, clock_, http_->url(""), &timers_,
             &blocking_} {
    // The store is open from the start, holding the app secret that the token request needs.
    auto backend = std::make_unique<testing::FakeSecretBackend>();
    secrets_ = std::make_unique<secrets::SecretStore>(std::move(backend));
    EXPECT_TRUE(secrets_->secret_set(secrets::kFeishuAppSecretAccount, "sec").ok());
    EXPECT_TRUE(
        save_config_file(app_.paths(), FeishuConfig{.app_id = "app1", .enabled = true}).ok());
    http_->route("/open-apis/auth/v3/tenant_access_token/internal",
                 CannedResponse{.body = R"({"code":0,"tenant_access_token":"t1"})"});
    http_->route("/open-apis/bot/v3/info",
                 CannedResponse{.body = R"({"code":0,"bot":{"open_id":"ou_bot"}})"});
    // PingInterval 2 is below the clamp, so the loop pings every 5 s and its silence limit is 90
    // s.
    endpoint(R"({"code":0,"data":{"URL":")" + ws_->url("/ws?service_id=42&x=1") +
             R"(","ClientConfig":{"PingInterval":2}}})");
  }
  ~SessionLoopTest() override {
    stop_bot(app_, env_, std::nullopt);
    // Advancing fake time lets the connection's pending timers fire, so it notices it is stale and
    // ends before the servers are destroyed.
    timers_.advance(std::chrono::seconds(600));  // stale connections end at their next tick
  }

  void endpoint(std::string body) {
    http_->route("/callback/ws/endpoint", CannedResponse{.body = std::move(body)});
  }
  std::string state() const { return handle_.status_snapshot().state; }
  bool reaches(const std::string& wanted) {
    return eventually([&] { return state() == wanted; });
  }
  size_t endpoint_hits() const { return http_->hits("/callback/ws/endpoint"); }
  // The "state" of each feishu-state event, in the order the App received them.
  std::vector<std::string> states_emitted() const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : app_.emitted()) {
      if (name == "feishu-state") out.push_back(payload["state"]);
    }
    return out;
  }
  // Counts binary messages the platform received from the bot: pings and acks.
  size_t binaries_received() const {
    size_t n = 0;
    for (const WsReceived& r : ws_->received()) n += r.kind == WsReceived::Kind::kBinary;
    return n;
  }

  // Members are built in this order: temp_ exists before app_ takes its path, and clock_ before
  // handle_ and timers_ take it.
  testing::TempDir temp_;
  testing::FakeApp app_;
  testing::FakeClock clock_;
  FeishuHandle handle_;
  testing::FakeTaskRunner timers_;
  std::unique_ptr<secrets::SecretStore> secrets_;
  std::unique_ptr<testing::HttpServer> http_;
  std::unique_ptr<testing::WebSocketServer> ws_;
  FeishuEnv env_;
  testing::ThreadPoolTaskRunner blocking_{2};  // last: its tasks finish first
};

TEST_F(SessionLoopTest, OnlinePingsForwardsAndReconnects) {
  start_bot(app_, env_);
  ASSERT_TRUE(reaches("online"));
  EXPECT_EQ(states_emitted(), (std::vector<std::string>{"connecting", "connecting", "online"}));
  ASSERT_EQ(ws_->upgrades().size(), 1u);
  // The bot dials the URL from the endpoint reply, path and query unchanged.
  EXPECT_EQ(ws_->upgrades()[0].target, "/ws?service_id=42&x=1");

  // Pings every 5 s with service 42 (PingInterval 2 is clamped). The loop
  // arms its ping timer after it says "online".
  ASSERT_TRUE(eventually([&] { return timers_.delayed() > 0; }));
  timers_.advance(4999ms);
  EXPECT_EQ(binaries_received(), 0u);
  timers_.advance(1ms);
  ASSERT_TRUE(ws_->wait_until([](const auto& r) { return !r.empty(); }, 5s));
  // The ping carries the service id taken from the URL's service_id query.
  EXPECT_EQ(ws_->received()[0].data, encode_frame(ping_frame(42)));
  timers_.advance(5s);
  ASSERT_TRUE(ws_->wait_until([](const auto& r) { return r.size() == 2; }, 5s));

  // One event in two fragments, the second first: two acks, one bot-event.
  std::string event = kEvent;
  // The event is split at byte 40 and the second part is sent first, as seq 1.
  ws_->act(0, {WsAction::binary(data_frame("m1", 2, 1, event.substr(40))),
               WsAction::binary(data_frame("m1", 2, 0, event.substr(0, 40)))});
  // Four binaries so far: the two pings and one ack per fragment.
  ASSERT_TRUE(ws_->wait_until([](const auto& r) { return r.size() == 4; }, 5s));
  ASSERT_TRUE(eventually([&] {
    for (const auto& [name, payload] : app_.emitted()) {
      if (name == "bot-event") return true;
    }
    return false;
  }));
  for (const auto& [name, payload] : app_.emitted()) {
    if (name == "bot-event") {
      // The forwarded payload equals the one built from the whole event, so reassembly restored
      // every byte.
      EXPECT_EQ(payload, *bot_event_payload(event, "ou_bot"));
      EXPECT_TRUE(payload["mentionedBot"]);
    }
  }
  // The ack of the first-sent fragment repeats its headers in order and appends biz_rt "0".
  EXPECT_EQ(
      decode_frame(ws_->received()[2].data)->headers,
      (std::vector<std::pair<std::string, std::string>>{
          {"type", "event"}, {"message_id", "m1"}, {"sum", "2"}, {"seq", "1"}, {"biz_rt", "0"}}));

  // A dropped socket: "reconnecting", then a new endpoint request after 1 s.
  ws_->act(0, {WsAction::drop()});
  ASSERT_TRUE(reaches("reconnecting"));
  // The dropped connection does not ask for a new endpoint until the back-off wait has run.
  EXPECT_EQ(endpoint_hits(), 1u);
  ASSERT_TRUE(eventually([&] { return timers_.delayed() > 0; }));
  // With back-off 1 the wait is 1 + (anything mod 1) = 1 s, whatever the wall time.
  timers_.advance(1s);
  ASSERT_TRUE(reaches("online"));
  EXPECT_EQ(endpoint_hits(), 2u);
  EXPECT_EQ(ws_->connections(), 2u);
}

TEST_F(SessionLoopTest, SilenceOfNinetySecondsReconnects) {
  start_bot(app_, env_);
  ASSERT_TRUE(reaches("online"));
  // Only binary frames count: pings from the server do not move the deadline.
  timers_.advance(89s);
  EXPECT_EQ(state(), "online");
  timers_.advance(1s);
  EXPECT_TRUE(reaches("reconnecting"));
}

// A quiet connection hears only what answers its pings, once a period. With
// a period of 120 s that is longer than 90 s without a frame: the limit of
// two periods and 10 s keeps it online.
TEST_F(SessionLoopTest, ALongPingPeriodStaysOnlineOnTheAnswersToItsPings) {
  // PingInterval 120 lies inside the clamp, so the period is 120 s and the silence limit max(90,
  // 250) = 250 s.
  endpoint(R"({"code":0,"data":{"URL":")" + ws_->url("/ws?service_id=42") +
           R"(","ClientConfig":{"PingInterval":120}}})");
  const std::string ping = encode_frame(ping_frame(42));
  // The server answers each ping with a binary "pong" frame, which the bot acknowledges without
  // forwarding.
  ws_->on_frame([ping](const WsReceived& r) {
    if (r.kind != WsReceived::Kind::kBinary || r.data != ping) return std::vector<WsAction>{};
    return std::vector<WsAction>{WsAction::binary(data_frame("pong", 1, 0, "{}", "pong"))};
  });
  start_bot(app_, env_);
  ASSERT_TRUE(reaches("online"));
  ASSERT_TRUE(eventually([&] { return timers_.delayed() > 0; }));
  // Three periods make 360 s, past the 250 s limit, so only the answers to the pings keep the
  // connection online.
  for (size_t period = 1; period <= 3; ++period) {
    timers_.advance(120s);
    // The ping, then the acknowledgement of its answer: the answer was read.
    ASSERT_TRUE(ws_->wait_until([period](const auto& r) { return r.size() == 2 * period; }, 5s));
    EXPECT_EQ(state(), "online") << period;
  }
  // No reconnect took place: the platform saw one connection only.
  EXPECT_EQ(ws_->connections(), 1u);
}

TEST_F(SessionLoopTest, RefusedHandshakeIsFatal) {
  PbbFrame refused;
  refused.headers = {{"handshake-status", "1"}, {"handshake-msg", "bad app"}};
  ws_->on_connect(
      [&](size_t) { return std::vector<WsAction>{WsAction::binary(encode_frame(refused))}; });
  start_bot(app_, env_);
  ASSERT_TRUE(reaches("error"));
  EXPECT_EQ(handle_.status_snapshot().error, "Feishu handshake failed: bad app (status 1)");
  // A fatal error schedules no retry: a minute later the endpoint was still asked only once.
  timers_.advance(60s);
  EXPECT_EQ(endpoint_hits(), 1u);
}

TEST_F(SessionLoopTest, EndpointCodesCompareAsNumbers) {
  endpoint(R"({"code":403,"msg":"forbidden"})");
  start_bot(app_, env_);
  ASSERT_TRUE(reaches("error"));
  // Code 403 is fatal and stops the loop with this text.
  EXPECT_EQ(handle_.status_snapshot().error, "Feishu WS endpoint failed: code=403, msg=forbidden");
  timers_.advance(60s);
  EXPECT_EQ(endpoint_hits(), 1u);

  endpoint(R"({"code":4031,"msg":"x"})");
  // 4031 is not treated as 403: it is retried like any other failure, and the error text is
  // cleared.
  start_bot(app_, env_);
  ASSERT_TRUE(reaches("reconnecting"));
  EXPECT_EQ(handle_.status_snapshot().error, std::nullopt);
  ASSERT_TRUE(eventually([&] { return timers_.delayed() > 0; }));
  timers_.advance(1s);
  // The third request is the retry one second after the 4031 failure.
  EXPECT_TRUE(eventually([&] { return endpoint_hits() == 3; }));
}

TEST_F(SessionLoopTest, StopDuringTheEndpointRequestEndsDisabled) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> asked{false};
  const std::string url = ws_->url("/ws?service_id=42");
  // The route blocks a thread of the blocking pool until the test releases it, holding the loop
  // inside its endpoint request.
  http_->route("/callback/ws/endpoint", [&, released](const testing::RecordedRequest&) {
    asked = true;
    released.wait();
    return CannedResponse{.body = R"({"code":0,"data":{"URL":")" + url + R"("}})"};
  });
  start_bot(app_, env_);
  ASSERT_TRUE(eventually([&] { return asked.load(); }));
  // Stopping moves the generation while the request is still pending.
  stop_bot(app_, env_, std::nullopt);
  release.set_value();
  // Read right after release, without waiting: the stop alone has already set disabled.
  EXPECT_EQ(state(), "disabled");
  EXPECT_EQ(states_emitted().back(), "disabled");
  // The stale attempt does not dial (its generation has moved on): the start
  // after it makes the platform's only connection.
  start_bot(app_, env_);
  ASSERT_TRUE(reaches("online"));
  EXPECT_EQ(ws_->connections(), 1u);
}

TEST_F(SessionLoopTest, RetryWaitsDoubleUpToThirtyTwoSeconds) {
  // With the sub-second part of wall time at 999999999 ns every wait is the
  // longest its back-off allows: 1 + (999999999 mod b) = b for b = 1..32.
  clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::nanoseconds(999'999'999)));
  // Code 1 is not fatal, so every request fails and is retried with a doubled back-off.
  endpoint(R"({"code":1,"msg":"busy"})");
  start_bot(app_, env_);
  size_t hits = 1;
  for (int wait : {1, 2, 4, 8, 16, 32, 32, 32}) {
    SCOPED_TRACE(wait);
    // Each round waits until the request has been made and exactly one timer, the back-off wait,
    // is armed.
    ASSERT_TRUE(eventually([&] { return endpoint_hits() == hits && timers_.delayed() == 1; }));
    EXPECT_EQ(state(), "reconnecting");
    // One millisecond short of the wait nothing has fired: the same timer is pending and no new
    // request went out.
    timers_.advance(std::chrono::seconds(wait) - 1ms);
    EXPECT_EQ(timers_.delayed(), 1u);
    EXPECT_EQ(endpoint_hits(), hits);
    timers_.advance(1ms);
    ++hits;
  }
  ASSERT_TRUE(eventually([&] { return endpoint_hits() == hits; }));
}

TEST_F(SessionLoopTest, NotEnabledReportsDisabled) {
  // The config is saved again without enabled, so starting reports disabled without asking for an
  // endpoint.
  ASSERT_TRUE(save_config_file(app_.paths(), FeishuConfig{.app_id = "app1"}).ok());
  start_bot(app_, env_);
  ASSERT_TRUE(reaches("disabled"));
  EXPECT_EQ(endpoint_hits(), 0u);
}

}  // namespace
}  // namespace kavro::feishu
