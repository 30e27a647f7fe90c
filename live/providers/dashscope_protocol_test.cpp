// live/providers/dashscope_protocol_test.cpp
// The DashScope realtime client: its check and header, the session.update
// text and its language and model table, the append events, error
// reasons, the event classes, and a whole stream through a connection task
// against the loopback fake.
#include "live/providers/dashscope_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "base/uuid.h"
#include "live/providers/providers_test_fixture.h"
#include "testing/dashscope_fake.h"

namespace kavro::live {
namespace {

using ::testing::ElementsAre;

std::string fixed_id() { return "11111111-2222-4333-8444-555555555555"; }

// Builds a client with the fixed id generator; the key defaults to "KEY" so the header and
// validate checks can pass padded or blank keys.
DashScopeProtocol client(bool transcription_only, std::map<std::string, std::string> extra = {},
                         std::string key = "KEY") {
  return DashScopeProtocol(std::move(key), std::move(extra), transcription_only, fixed_id);
}

// A key of only spaces fails validate with the key message, while a padded key passes and reaches
// the header trimmed as "Bearer KEY".
TEST(DashScopeProtocol, ValidateAndHeader) {
  EXPECT_EQ(client(false, {}, "  ").validate().message(),
            "实时翻译引擎需要填写 DashScope 兼容 API Key");
  DashScopeProtocol p = client(false, {}, " KEY ");
  EXPECT_TRUE(p.validate().ok());
  // The request starts with no headers, so the size check of 1 proves prepare_request adds only
  // the authorization header and leaves the URL unchanged.
  HandshakeRequest request{"wss://h/r?model=m", {}};
  ASSERT_TRUE(p.prepare_request(request.url, request).ok());
  EXPECT_EQ(request.url, "wss://h/r?model=m");
  ASSERT_EQ(request.headers.size(), 1u);
  EXPECT_EQ(request.headers[0],
            (std::pair<std::string, std::string>{"authorization", "Bearer KEY"}));
}

// The expected text has its keys in alphabetical order at every level, so this comparison pins the
// serialized order as well as the values.
TEST(DashScopeProtocol, SessionUpdateText) {
  EXPECT_EQ(client(false).session_update("zh", "en"),
            R"({"event_id":"evt_11111111-2222-4333-8444-555555555555","session":{)"
            R"("input_audio_format":"pcm","input_audio_transcription":{"language":"zh",)"
            R"("model":"qwen3-asr-flash-realtime"},"modalities":["text"],)"
            R"("translation":{"language":"en"},"voice":"Ethan"},"type":"session.update"})");
  // A null transcription means the session object must have no input_audio_transcription key at
  // all.
  struct Row {
    std::string source, target;
    bool transcription_only;
    std::map<std::string, std::string> extra;
    Json transcription;  // null: absent
    std::string translation;
  };
  const Json none;
  // Traced by the rows: "auto" with a translation target omits the transcription block. In
  // transcription-only mode the block keeps the model, and keeps the language unless it is "auto";
  // translation follows the source, with "en" for "auto". A padded asrModel is trimmed ("  m-2 "
  // to "m-2"), and a blank one falls back to the default. Targets map as zh-TW to "zh", bn and zh
  // to themselves, and pt-BR, sw and "x" to "en".
  const std::vector<Row> rows = {
      {"auto", "en", false, {}, none, "en"},
      {"auto", "none", true, {}, {{"model", "qwen3-asr-flash-realtime"}}, "en"},
      {"ja", "none", true, {}, {{"language", "ja"}, {"model", "qwen3-asr-flash-realtime"}}, "ja"},
      {"en",
       "zh-TW",
       false,
       {{"asrModel", "  m-2 "}},
       {{"language", "en"}, {"model", "m-2"}},
       "zh"},
      {"en",
       "pt-BR",
       false,
       {{"asrModel", "   "}},
       {{"language", "en"}, {"model", "qwen3-asr-flash-realtime"}},
       "en"},
      {"en", "x", false, {}, {{"language", "en"}, {"model", "qwen3-asr-flash-realtime"}}, "en"},
      {"en", "sw", false, {}, {{"language", "en"}, {"model", "qwen3-asr-flash-realtime"}}, "en"},
      {"en", "bn", false, {}, {{"language", "en"}, {"model", "qwen3-asr-flash-realtime"}}, "bn"},
      {"en", "zh", false, {}, {{"language", "en"}, {"model", "qwen3-asr-flash-realtime"}}, "zh"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.source + "/" + row.target);
    // The text is parsed back so each row checks structure rather than exact serialization.
    const Json event = Json::parse(
        client(row.transcription_only, row.extra).session_update(row.source, row.target));
    const Json& session = event["session"];
    if (row.transcription.is_null()) {
      EXPECT_FALSE(session.contains("input_audio_transcription"));
    } else {
      EXPECT_EQ(session["input_audio_transcription"], row.transcription);
    }
    EXPECT_EQ(session["translation"], Json({{"language", row.translation}}));
  }
}

TEST(DashScopeProtocol, AppendsAndFinish) {
  DashScopeProtocol p = client(false);
  // Byte i holds i*7 truncated to 8 bits, so the 640 bytes are not uniform.
  std::vector<uint8_t> pcm(640);
  for (size_t i = 0; i < pcm.size(); ++i) pcm[i] = static_cast<uint8_t>(i * 7);
  std::vector<Outbound> frames = p.encode_audio(pcm);
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, Outbound::Kind::kText);
  const Json append = Json::parse(frames[0].data);
  EXPECT_EQ(append["type"], "input_audio_buffer.append");
  // 640 bytes in Base64 need 214 groups of 4 characters: 213 full groups plus one padded group for
  // the leftover byte, giving 856.
  EXPECT_EQ(append["audio"].get<std::string>().size(), 856u);
  // The serialized event must begin with the audio key.
  EXPECT_EQ(frames[0].data.rfind(R"({"audio":")", 0), 0u);
  // Even a single byte gives exactly one append event.
  EXPECT_EQ(p.encode_audio(std::vector<uint8_t>(1)).size(), 1u);
  FinishPlan plan = p.finish();
  ASSERT_EQ(plan.frames.size(), 1u);
  EXPECT_EQ(plan.frames[0].data, R"({"type":"session.finish","event_id":"evt_finish"})");
  // The client waits up to 5000 ms for the finish acknowledgement.
  EXPECT_EQ(plan.ack_timeout.count(), 5000);
  // The acknowledgement is recognized only from parsed JSON whose type is exactly
  // "session.finished"; a longer type or the bare word is not enough.
  EXPECT_TRUE(p.is_finish_ack(R"({"type":"session.finished"})"));
  EXPECT_FALSE(p.is_finish_ack(R"({"type":"session.finishedx"})"));
  EXPECT_FALSE(p.is_finish_ack("session.finished"));
}

TEST(DashScopeEvents, ErrorReasons) {
  // Its error object is empty and it has no top-level message, so the reason falls back to the
  // first 200 characters of the raw frame, which cuts inside the padding.
  const std::string long_frame =
      R"({"type":"error","error":{},"pad":")" + std::string(300, 'x') + "\"}";
  struct Row {
    std::string frame, reason;
  };
  // Per the rows: code and message are joined with a full-width colon, and an empty message leaves
  // the code alone. Numbers are written as text. Without an error object, the event's type and
  // top-level message are used. The error's own type stands in for a missing code.
  const std::vector<Row> rows = {
      {R"({"type":"error","error":{"code":"X1","message":"bad"}})", "X1：bad"},
      {R"({"type":"error","error":{"code":"X1","message":""}})", "X1"},
      {R"({"type":"error","error":{"code":42}})", "42"},
      {R"({"type":"error","message":"boom"})", "error：boom"},
      {R"({"type":"error","error":{"message":"only"}})", "only"},
      {R"({"type":"error","error":{"type":"quota","message":3}})", "quota：3"},
      {long_frame, long_frame.substr(0, 200)},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(dashscope::error_reason(Json::parse(row.frame), row.frame), row.reason) << row.frame;
  }
}

TEST(DashScopeEvents, ClassesAndText) {
  struct Row {
    std::string type;
    bool known, recognition, final_event;
  };
  // The failed-transcription type, unknown response.text subtypes and session.update are not
  // known. The recognition types are completed (final) and text (partial). Text and
  // audio_transcript events are translations, with done as final and delta as partial.
  const std::vector<Row> rows = {
      {"conversation.item.input_audio_transcription.completed", true, true, true},
      {"conversation.item.input_audio_transcription.text", true, true, false},
      {"conversation.item.input_audio_transcription.failed", false, true, false},
      {"response.text.delta", true, false, false},
      {"response.text.done", true, false, true},
      {"response.audio_transcript.done", true, false, true},
      {"response.audio_transcript.delta", true, false, false},
      {"response.text.other", false, false, false},
      {"session.update", false, true, false},
  };
  for (const Row& row : rows) {
    dashscope::EventClass c = dashscope::classify(row.type);
    EXPECT_EQ(c.known, row.known) << row.type;
    // Flags are compared only for known types, since an unknown class's flags carry no meaning.
    if (c.known) {
      EXPECT_EQ(c.is_recognition, row.recognition) << row.type;
      EXPECT_EQ(c.is_final, row.final_event) << row.type;
    }
  }
  // "text" holds a number, so it is skipped; "delta" is the first string in the key order and wins
  // over "transcript".
  EXPECT_EQ(dashscope::event_text(Json::parse(R"({"text":1,"delta":"d","transcript":"t"})")), "d");
  EXPECT_EQ(dashscope::event_text(Json::parse(R"({"content":"c"})")), "c");
  EXPECT_EQ(dashscope::event_text(Json::parse(R"({"text":null})")), "");
}

class DashScopeUnitTest : public ::testing::Test {
 protected:
  DashScopeUnitTest() : app_(dir_.path()) {}
  ProtocolContext context() {
    return ProtocolContext{session_, 1000, 1, AudioSource::kSystem, &clock_};
  }
  testing::TempDir dir_;
  testing::FakeApp app_;
  testing::FakeClock clock_;
  std::shared_ptr<LiveSession> session_ = make_session(dir_.path(), "zh", "en");
};

// A partial, a final recognition and a final translation all land in one segment stamped at the
// session's elapsed position.
TEST_F(DashScopeUnitTest, FramesIntoSegments) {
  DashScopeProtocol p = client(false);
  session_->raise_elapsed_ms(4000);
  auto handle = [&](const std::string& frame) {
    return p.handle_text(app_, context(), frame).kind;
  };
  using K = ProviderOutcome::Kind;
  // A whitespace-only partial still counts as text because it is not trimmed.
  EXPECT_EQ(handle(R"({"type":"conversation.item.input_audio_transcription.text","text":" "})"),
            K::kIngested);  // not trimmed
  EXPECT_EQ(handle(R"({"type":"conversation.item.input_audio_transcription.completed",)"
                   R"("transcript":"你好"})"),
            K::kIngested);
  EXPECT_EQ(handle(R"({"type":"response.text.done","text":"hello"})"), K::kIngested);
  // The partial was replaced by the final recognition, and the translation joined the same
  // segment, so there is only one.
  ASSERT_EQ(session_->segments().size(), 1u);
  const LiveSegment s = session_->segments()[0];
  EXPECT_EQ(s.recognized_text, "你好");
  EXPECT_EQ(s.translated_text, "hello");
  EXPECT_EQ(s.start_ms, 4000u);  // the session's position, no time base added
  EXPECT_EQ(s.source, AudioSource::kSystem);
  EXPECT_FALSE(s.speaker.has_value());
  // Invalid JSON, a non-object, a non-string type, a missing type, an unknown type, and a
  // translation delta with empty or missing text are all passed over without ingesting.
  for (const char* ignored :
       {"not json", "[]", R"({"type":1})", R"({"text":"x"})", R"({"type":"session.update"})",
        R"({"type":"response.text.delta","text":""})", R"({"type":"response.text.delta"})"}) {
    EXPECT_EQ(handle(ignored), K::kContinue) << ignored;
  }
  // An error event does not end the connection; it only emits an error whose message carries the
  // engine prefix and the reason.
  EXPECT_EQ(handle(R"({"type":"error","error":{"code":"X1","message":"bad"}})"), K::kContinue);
  std::vector<std::string> errors;
  for (const auto& [name, payload] : app_.emitted()) {
    if (payload.value("type", "") == "error") errors.push_back(payload["message"]);
  }
  EXPECT_THAT(errors, ElementsAre("Qwen 实时引擎错误：X1：bad"));
  // Binary frames carry nothing for this client.
  EXPECT_EQ(p.handle_binary(app_, context(), "x").kind, K::kContinue);
  // Transcription only: translations are dropped.
  DashScopeProtocol only = client(true);
  EXPECT_EQ(only.handle_text(app_, context(), R"({"type":"response.text.done","text":"x"})").kind,
            K::kContinue);
}

class DashScopeStreamTest : public ProviderTaskTest {};

TEST_F(DashScopeStreamTest, AWholeStreamAgainstTheFake) {
  auto fake = testing::DashScopeFake::start();
  ASSERT_TRUE(fake.ok()) << fake.error();
  (*fake)->on_event([](const testing::DashScopeEventSeen& e) {
    std::vector<std::string> out;
    if (e.type == "input_audio_buffer.append" && e.audio[0] == 1) {
      out.push_back(R"({"type":"error","error":{"code":"X1","message":"bad"}})");
      out.push_back(
          R"({"type":"conversation.item.input_audio_transcription.completed","transcript":"你好"})");
      out.push_back(R"({"type":"response.text.done","text":"hello"})");
    } else if (e.type == "session.finish") {
      out.push_back(R"({"type":"session.finished"})");
    }
    return out;
  });
  start(std::make_unique<DashScopeProtocol>(" KEY ", std::map<std::string, std::string>{}, false,
                                            new_uuid_v4),
        (*fake)->server().url("/api-ws/v1/realtime?model=qwen3-livetranslate-flash-realtime"), "zh",
        "en");
  session_->raise_elapsed_ms(1200);
  // Audio is sent only after the connection is up, so session.update is the first event the fake
  // sees.
  ASSERT_TRUE(wait_state_count("connected", 1));
  audio(640, 1);
  ASSERT_TRUE(eventually([&] { return session_->segments().size() == 1 && !errors().empty(); }));
  ASSERT_TRUE(eventually([&] { return session_->segments()[0].translated_text == "hello"; }));
  // A second chunk is still sent after the error, and it is expected at the fake as event 2.
  audio(640, 2);  // the error stopped nothing
  voice_end_now();
  ASSERT_TRUE(task_->wait_ended(std::chrono::seconds(10)));
  // The states show no failure state, only a clean close after the acknowledged finish.
  EXPECT_THAT(states(), ElementsAre("connecting", "connected", "closed"));
  EXPECT_THAT(errors(), ElementsAre("Qwen 实时引擎错误：X1：bad"));

  EXPECT_TRUE((*fake)->problems().empty()) << ::testing::PrintToString((*fake)->problems());
  EXPECT_EQ((*fake)->server().upgrades().at(0).header("authorization"), "Bearer KEY");
  std::vector<testing::DashScopeEventSeen> got = (*fake)->events();
  // Exactly one session.update, two appends and one finish, in that order.
  ASSERT_EQ(got.size(), 4u);
  // Matches the "evt_" prefix plus a version-4 UUID (version nibble 4, variant 8 to b), so the
  // random id can be masked before the exact comparison.
  const std::regex id("evt_[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  EXPECT_EQ(std::regex_replace(got[0].raw, id, "evt_…"),
            R"({"event_id":"evt_…","session":{"input_audio_format":"pcm",)"
            R"("input_audio_transcription":{"language":"zh","model":"qwen3-asr-flash-realtime"},)"
            R"("modalities":["text"],"translation":{"language":"en"},"voice":"Ethan"},)"
            R"("type":"session.update"})");
  for (size_t i : {1u, 2u}) {
    EXPECT_EQ(got[i].type, "input_audio_buffer.append");
    EXPECT_EQ(got[i].event["audio"].get<std::string>().size(), 856u);
    // Each append decodes to the 640 bytes sent, all equal to that chunk's number.
    EXPECT_EQ(got[i].audio, std::string(640, static_cast<char>(i)));
  }
  EXPECT_EQ(got[3].raw, R"({"type":"session.finish","event_id":"evt_finish"})");
}

}  // namespace
}  // namespace kavro::live
