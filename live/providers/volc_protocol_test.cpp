// live/providers/volc_protocol_test.cpp
// The Volcano Engine client: its checks, the audio chunking and finish, the
// language pair, reply handling into segments, and whole streams through a
// connection task against the loopback fake (plain and over TLS).
#include "live/providers/volc_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <regex>

#include "base/uuid.h"
#include "live/providers/providers_test_fixture.h"
#include "testing/test_ca.h"
#include "testing/volc_fake.h"

namespace kavro::live {
namespace {

using ::testing::ElementsAre;
using testing::VolcReply;
using testing::VolcRequestSeen;

// Gives deterministic ids: each call of the returned function bumps a counter shared by all its
// copies, giving ...-000000000001, then ...-000000000002.
std::function<std::string()> counting_ids() {
  auto n = std::make_shared<int>(0);
  return [n] {
    char buf[40];
    std::snprintf(buf, sizeof buf, "00000000-0000-4000-8000-%012d", ++*n);
    return std::string(buf);
  };
}

// Accepts only the lowercase version-4 layout: a version digit of 4 and a variant digit of 8, 9, a
// or b.
bool is_uuid_v4(const std::string& s) {
  static const std::regex re(
      "^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  return std::regex_match(s, re);
}

TEST(VolcProtocol, ValidateAndHeaders) {
  EXPECT_EQ(VolcProtocol(" \t ", false, counting_ids()).validate().message(),
            "火山同声传译需要填写 Access Key");
  EXPECT_TRUE(VolcProtocol("k", false, counting_ids()).validate().ok());
  VolcProtocol p("  KEY  ", false, new_uuid_v4);
  HandshakeRequest request{"wss://h/p", {}};
  ASSERT_TRUE(p.prepare_request(request.url, request).ok());
  // prepare_request leaves the URL as it was given.
  EXPECT_EQ(request.url, "wss://h/p");
  ASSERT_EQ(request.headers.size(), 3u);
  EXPECT_EQ(request.headers[0], (std::pair<std::string, std::string>{"x-api-key", "KEY"}));
  EXPECT_EQ(request.headers[1].second, "volc.service_type.10053");
  EXPECT_EQ(request.headers[2].first, "x-api-connect-id");
  EXPECT_TRUE(is_uuid_v4(request.headers[2].second)) << request.headers[2].second;
}

TEST(VolcProtocol, LanguagePair) {
  struct Row {
    std::string source, target, want_source, want_target;
    bool auto_source;
  };
  // Each row pairs the inputs with the expected pair. source_language stays empty whenever
  // auto_source is set, and the mode is "s2t" in every row.
  for (const Row& row : std::vector<Row>{{"auto", "none", "", "zh", true},
                                         {"", "en", "", "en", true},
                                         {"zh", "none", "zh", "en", false},
                                         {"ja", "", "ja", "zh", false},
                                         {"en", "ja", "en", "ja", false}}) {
    volc_ast::SessionConfig c = volc_session_config(row.source, row.target);
    EXPECT_EQ(c.source_language, row.want_source) << row.source << "/" << row.target;
    EXPECT_EQ(c.target_language, row.want_target) << row.source << "/" << row.target;
    EXPECT_EQ(c.auto_source, row.auto_source);
    EXPECT_EQ(c.mode, "s2t");
  }
}

// Each test gets a fresh session in a temporary folder with languages "auto"/"none", a fake app
// and a fake clock. reply() encodes a scripted server reply and feeds it through handle_binary
// with a chosen time base.
class VolcUnitTest : public ::testing::Test {
 protected:
  VolcUnitTest() : app_(dir_.path()) {}
  ProtocolContext context(uint64_t time_base = 0) {
    return ProtocolContext{session_, time_base, 1, AudioSource::kMic, &clock_};
  }
  ProviderOutcome reply(VolcProtocol& p, VolcReply r, uint64_t time_base = 0) {
    return p.handle_binary(app_, context(time_base), r.encode());
  }
  testing::TempDir dir_;
  testing::FakeApp app_;
  testing::FakeClock clock_;
  std::shared_ptr<LiveSession> session_ = make_session(dir_.path(), "auto", "none");
};

TEST_F(VolcUnitTest, AudioChunkingAndFinish) {
  VolcProtocol p("k", true, counting_ids());
  // No connection yet, so the 640 bytes are not kept and the finish plan has no frames.
  EXPECT_TRUE(p.encode_audio(std::vector<uint8_t>(640)).empty());  // before a connection
  EXPECT_TRUE(p.finish().frames.empty());
  ASSERT_EQ(p.on_connected(context())->size(), 1u);
  // The config is copied so the expected frames can be encoded with the same provider session id.
  const volc_ast::SessionConfig config = *p.config();
  auto request = [&](int32_t event, size_t n) {
    return volc_ast::encode_request(event, config, std::string(n, '\0'));
  };
  // Four times 640 is 2560 bytes, below one 3200-byte chunk, so nothing is sent.
  for (int i = 0; i < 4; ++i) EXPECT_TRUE(p.encode_audio(std::vector<uint8_t>(640)).empty());
  // The fifth call reaches exactly 3200 bytes: one full chunk goes out and the buffer ends empty.
  std::vector<Outbound> fifth = p.encode_audio(std::vector<uint8_t>(640));
  ASSERT_EQ(fifth.size(), 1u);
  EXPECT_EQ(fifth[0].kind, Outbound::Kind::kBinary);
  EXPECT_EQ(fifth[0].data, request(200, 3200));
  // 7000 bytes make two full chunks (6400), and 600 bytes wait for the finish.
  std::vector<Outbound> big = p.encode_audio(std::vector<uint8_t>(7000));
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(big[1].data, request(200, 3200));
  FinishPlan plan = p.finish();
  EXPECT_EQ(plan.ack_timeout.count(), 5000);
  ASSERT_EQ(plan.frames.size(), 2u);
  EXPECT_EQ(plan.frames[0].data, request(200, 600));
  // The last frame is the finish request, encoded with no audio.
  EXPECT_EQ(plan.frames[1].data, volc_ast::encode_request(102, config, {}));
  // 5000 bytes, of which 3200 went out: 1800 at the finish.
  ASSERT_EQ(p.on_connected(context())->size(), 1u);
  // The reconnect cleared the buffer, so 5000 bytes give exactly one chunk and keep 1800.
  EXPECT_EQ(p.encode_audio(std::vector<uint8_t>(5000)).size(), 1u);
  plan = p.finish();
  ASSERT_EQ(plan.frames.size(), 2u);
  EXPECT_EQ(plan.frames[0].data,
            volc_ast::encode_request(200, *p.config(), std::string(1800, '\0')));
  // The previous finish emptied the buffer.
  plan = p.finish();
  ASSERT_EQ(plan.frames.size(), 1u);  // an empty buffer: only the finish
}

TEST_F(VolcUnitTest, RepliesBecomeSegments) {
  VolcProtocol p("k", false, counting_ids());
  ASSERT_TRUE(p.on_connected(context()).ok());
  // The session position of 7000 ms is what a reply with a start of 0 maps to further down.
  session_->raise_elapsed_ms(7000);
  // 651 then a 652 without text: the remembered text, final; a second 652
  // without text gives nothing.
  EXPECT_EQ(reply(p, {651, "你好", 500}, 1000).kind, ProviderOutcome::Kind::kIngested);
  // The expected start 1500 and end 2500 are the partial's start 500 and this end 1500, each plus
  // the time base 1000. The partial and the final make one segment, not two.
  EXPECT_EQ(reply(p, {652, "", 0, 1500}, 1000).kind, ProviderOutcome::Kind::kIngested);
  EXPECT_EQ(reply(p, {652, "", 0, 1600}, 1000).kind, ProviderOutcome::Kind::kContinue);
  ASSERT_EQ(session_->segments().size(), 1u);
  LiveSegment s = session_->segments()[0];
  EXPECT_EQ(s.recognized_text, "你好");
  EXPECT_EQ(s.start_ms, 1500u);
  EXPECT_EQ(s.end_ms, 2500u);
  EXPECT_EQ(s.speaker, 1u);
  // A start of 0 is the session's own position (no time base added), an
  // end of 0 is none.
  EXPECT_EQ(reply(p, {651, "next"}, 1000).kind, ProviderOutcome::Kind::kIngested);
  ASSERT_EQ(session_->segments().size(), 2u);
  EXPECT_EQ(session_->segments()[1].start_ms, 7000u);
  // Whitespace-only text and unknown events give nothing.
  EXPECT_EQ(reply(p, {651, "  "}).kind, ProviderOutcome::Kind::kContinue);
  // An event outside the subtitle and session events is ignored.
  EXPECT_EQ(reply(p, {154, "x"}).kind, ProviderOutcome::Kind::kContinue);
  EXPECT_EQ(reply(p, {152}).kind, ProviderOutcome::Kind::kClose);
  // The 7 lands in the reply's status code and there is no message, so the code is shown; in the
  // next reply the message "gone" wins over the code 3.
  ProviderOutcome failed = reply(p, {153, "", 0, 0, false, 7});
  EXPECT_EQ(failed.message, "火山翻译会话失败（SessionFailed）：状态码 7");
  failed = reply(p, {151, "", 0, 0, false, 3, "gone"});
  EXPECT_EQ(failed.message, "火山翻译会话失败（SessionCanceled）：gone");
  // Text frames are ignored; an undecodable reply goes on.
  EXPECT_EQ(p.handle_text(app_, context(), "{}").kind, ProviderOutcome::Kind::kContinue);
  // A single byte cannot be decoded; it is logged and the connection continues.
  EXPECT_EQ(p.handle_binary(app_, context(), std::string("\x0B", 1)).kind,
            ProviderOutcome::Kind::kContinue);
}

TEST_F(VolcUnitTest, SpeakerChangesAndDroppedTranslations) {
  VolcProtocol p("k", true, counting_ids());
  ASSERT_TRUE(p.on_connected(context()).ok());
  // Each speaker-changed start raises the index from 1, so successive segments get speakers 2, 3
  // and 4.
  for (uint32_t want : {2u, 3u, 4u}) {
    VolcReply start{650, "", 10 * want};
    start.speaker_changed = true;
    reply(p, start);
    EXPECT_EQ(reply(p, {652, "s" + std::to_string(want), 10 * want, 10 * want + 5}).kind,
              ProviderOutcome::Kind::kIngested);
    EXPECT_EQ(session_->segments().back().speaker, want);
  }
  // Transcription only: translations are dropped.
  EXPECT_EQ(reply(p, {654, "t", 30}).kind, ProviderOutcome::Kind::kContinue);
  EXPECT_EQ(reply(p, {655, "t", 30}).kind, ProviderOutcome::Kind::kContinue);
}

class VolcStreamTest : public ProviderTaskTest {};

TEST_F(VolcStreamTest, AWholeStreamAgainstTheFake) {
  auto fake = testing::VolcFake::start();
  ASSERT_TRUE(fake.ok()) << fake.error();
  std::atomic<int> failures{0};
  (*fake)->on_request([&failures](const VolcRequestSeen& r) {
    std::vector<VolcReply> out;
    if (r.event == 200u && r.connection == 0) {
      if (failures.fetch_add(1) == 0) {
        out.push_back({651, "你好", 500});
        out.push_back({652, "", 0, 1500});
        out.push_back({655, "hello", 500, 1500});
        out.push_back({153, "", 0, 0, false, 7});
      }
    } else if (r.event == 102u) {
      out.push_back({152});
    }
    return out;
  });
  // The protocol is transcription-only, so the scripted translation "hello" never reaches the
  // segment.
  start(std::make_unique<VolcProtocol>("  KEY  ", true, new_uuid_v4), (*fake)->server().url("/v"),
        "auto", "none");
  session_->raise_elapsed_ms(2000);  // the capture's position
  ASSERT_TRUE(wait_state_count("connected", 1));
  // 3200 bytes form exactly one chunk; got[1] later shows them filled with byte 1.
  audio(640 * 5, 1);
  ASSERT_TRUE(eventually([&] { return errors().size() == 1; }));
  EXPECT_EQ(errors()[0], "火山翻译会话失败（SessionFailed）：状态码 7");
  ASSERT_EQ(session_->segments().size(), 1u);
  const LiveSegment s = session_->segments()[0];
  EXPECT_EQ(s.recognized_text, "你好");
  // The expected times are the scripted reply's own 500 and 1500.
  EXPECT_EQ(s.start_ms, 500u);
  EXPECT_EQ(s.end_ms, 1500u);
  EXPECT_EQ(s.speaker, 1u);
  EXPECT_TRUE(s.is_final);
  EXPECT_EQ(s.translated_text, "");
  // The failure reconnects after the back-off, with a new provider session.
  ASSERT_TRUE(eventually([&] {
    runner_.advance(std::chrono::milliseconds(100));
    auto s = states();
    return std::count(s.begin(), s.end(), "connected") == 2;
  }));
  // The test waits for the second session start, the third request, so the next audio goes into
  // the new provider session.
  ASSERT_TRUE(eventually([&] { return (*fake)->requests().size() >= 3; }));
  audio(640 * 5, 2);
  // Ending the voice runs the finish plan; the fake answers the finish request and the task
  // closes.
  voice_end_now();
  ASSERT_TRUE(task_->wait_ended(std::chrono::seconds(10)));
  EXPECT_EQ(states().back(), "closed");

  EXPECT_TRUE((*fake)->problems().empty()) << ::testing::PrintToString((*fake)->problems());
  std::vector<testing::WsUpgrade> upgrades = (*fake)->server().upgrades();
  ASSERT_EQ(upgrades.size(), 2u);
  EXPECT_EQ(upgrades[0].header("x-api-key"), "KEY");
  EXPECT_EQ(upgrades[0].header("x-api-resource-id"), "volc.service_type.10053");
  EXPECT_TRUE(is_uuid_v4(upgrades[0].header("x-api-connect-id").value_or("")));
  // Each handshake gets its own connect id.
  EXPECT_NE(upgrades[0].header("x-api-connect-id"), upgrades[1].header("x-api-connect-id"));

  std::vector<VolcRequestSeen> got = (*fake)->requests();
  // Five requests in total: start, chunk, start on the new connection, chunk, finish.
  ASSERT_EQ(got.size(), 5u);
  const VolcRequestSeen& first = got[0];
  EXPECT_EQ(first.event, 100u);
  EXPECT_EQ(first.mode, "s2t");
  // With an automatic source no source language is sent and auto_source is 1.
  EXPECT_FALSE(first.source_language.has_value());
  EXPECT_EQ(first.target_language, "zh");
  EXPECT_EQ(first.auto_source, 1u);
  EXPECT_EQ(first.uid, "kavro-desktop");
  EXPECT_EQ(first.did, "kavro-desktop");
  EXPECT_EQ(first.format, "pcm");
  EXPECT_EQ(first.rate, 16000u);
  EXPECT_EQ(first.bits, 16u);
  EXPECT_EQ(first.channel, 1u);
  EXPECT_FALSE(first.audio.has_value());
  EXPECT_TRUE(is_uuid_v4(first.session_id.value_or("")));
  EXPECT_EQ(got[1].event, 200u);
  EXPECT_EQ(got[1].audio, std::string(3200, '\1'));
  EXPECT_EQ(got[1].session_id, first.session_id);
  EXPECT_EQ(got[2].event, 100u);
  EXPECT_EQ(got[2].connection, 1u);
  // The reconnect started a new provider session under a different id.
  EXPECT_NE(got[2].session_id, first.session_id);
  EXPECT_EQ(got[3].audio, std::string(3200, '\2'));
  EXPECT_EQ(got[4].event, 102u);
  EXPECT_FALSE(got[4].audio.has_value());
  // The finish belongs to the second session and carries its id.
  EXPECT_EQ(got[4].session_id, got[2].session_id);
}

TEST_F(VolcStreamTest, KeyHeadersTravelUnderTls) {
  Result<testing::TestCa> ca = testing::TestCa::create();
  ASSERT_TRUE(ca.ok());
  Result<testing::TestCertificate> leaf = ca->issue({"127.0.0.1"});
  ASSERT_TRUE(leaf.ok());
  ASSERT_TRUE(ca->write_ca_file(dir_.path() / "ca.pem").ok());
  // SSL_CERT_FILE is pointed at the test CA so the client trusts the fake's leaf certificate; the
  // previous value is put back afterwards.
  const char* saved = std::getenv("SSL_CERT_FILE");
  const std::optional<std::string> previous =
      saved ? std::optional<std::string>(saved) : std::nullopt;
  setenv("SSL_CERT_FILE", (dir_.path() / "ca.pem").c_str(), 1);
  auto fake = testing::VolcFake::start({leaf->certificate_pem, leaf->private_key_pem});
  ASSERT_TRUE(fake.ok()) << fake.error();
  const std::string url = (*fake)->server().url("/api/v3/ast");
  ASSERT_EQ(url.rfind("wss://", 0), 0u);
  start(std::make_unique<VolcProtocol>("KEY", false, new_uuid_v4), url, "zh", "en");
  ASSERT_TRUE(wait_state_count("connected", 1));
  // The test waits for the session start before ending the voice, so the finish follows a started
  // session.
  ASSERT_TRUE(eventually([&] { return (*fake)->requests().size() == 1; }));
  voice_end_now();
  ASSERT_TRUE(task_->wait_ended(std::chrono::seconds(10)));
  if (previous) {
    setenv("SSL_CERT_FILE", previous->c_str(), 1);
  } else {
    unsetenv("SSL_CERT_FILE");
  }
  EXPECT_EQ((*fake)->server().upgrades().at(0).header("x-api-key"), "KEY");
  std::vector<VolcRequestSeen> got = (*fake)->requests();
  // No audio was sent, so only the start and the finish arrive.
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].source_language, "zh");
  EXPECT_EQ(got[0].target_language, "en");
  // An explicit source language sends no auto_source field.
  EXPECT_FALSE(got[0].auto_source.has_value());
  EXPECT_EQ(got[1].event, 102u);
  EXPECT_THAT(states(), ElementsAre("connecting", "connected", "closed"));
  EXPECT_TRUE(errors().empty());
}

}  // namespace
}  // namespace kavro::live
