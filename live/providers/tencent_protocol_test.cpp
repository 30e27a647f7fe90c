// live/providers/tencent_protocol_test.cpp
// The Tencent Cloud client: the signed address against openssl's own HMAC,
// the address refusals, the credential checks, the audio frames, result
// handling, and a whole stream through a connection task against the
// loopback fake that recomputes every signature.
#include "live/providers/tencent_protocol.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/encoding.h"
#include "base/hashing.h"
#include "base/process.h"
#include "base/uuid.h"
#include "live/providers/providers_test_fixture.h"
#include "testing/log_capture.h"
#include "testing/require_tools.h"
#include "testing/tencent_fake.h"

namespace kavro::live {
namespace {

using tencent_asr::TencentCredentials;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

// A fixed voice id, so every string to sign and every signed address in these tests can be
// reproduced.
constexpr char kVoice[] = "0123456789abcdef0123456789abcdef";

// Only the key changes between calls; the engine type appears in the signed query as engine_type.
TencentCredentials credentials(std::string key = "secret-key") {
  return TencentCredentials{"AKIDtest", std::move(key), "16k_zh"};
}

// HMAC-SHA1 in Base64, computed by the openssl program.
std::string openssl_signature(const std::string& key, const std::string& data) {
  // Two openssl runs. dgst with -binary gives the raw HMAC bytes, and base64 -A prints them on one
  // line with no trailing newline, so the result compares equal to base64_encode output. A failed
  // run is recorded as a test failure, but the helper still returns.
  ProcessOptions mac;
  mac.argv = {"openssl", "dgst", "-sha1", "-hmac", key, "-binary"};
  mac.stdin_bytes = data;
  Result<ProcessOutput> raw = run_process(mac);
  EXPECT_TRUE(raw.ok() && raw->status.success());
  ProcessOptions b64;
  b64.argv = {"openssl", "base64", "-A"};
  b64.stdin_bytes = raw->stdout_text;
  Result<ProcessOutput> text = run_process(b64);
  EXPECT_TRUE(text.ok() && text->status.success());
  return text->stdout_text;
}

TEST(TencentSignedUrl, KnownAnswerAgainstOpenssl) {
  KAVRO_REQUIRE_PROGRAMS("openssl");
  const std::string url = "wss://asr.cloud.example:8443/asr/v2/1250000000";
  // Parameters come in name order, and expired is the timestamp plus 21600: 1700000000 + 21600 =
  // 1700021600.
  const std::string query =
      "engine_type=16k_zh&expired=1700021600&secretid=AKIDtest&timestamp=1700000000&voice_id=" +
      std::string(kVoice);
  Result<std::string> to_sign = tencent_asr::string_to_sign(url, credentials(), 1700000000, kVoice);
  ASSERT_TRUE(to_sign.ok()) << to_sign.error();
  // No port in the string to sign.
  EXPECT_EQ(*to_sign, "asr.cloud.example/asr/v2/1250000000?" + query);
  const std::string signature = openssl_signature("secret-key", *to_sign);
  // The signed address keeps the given url, port included, and adds the percent-encoded signature
  // as the last parameter.
  EXPECT_EQ(*tencent_asr::build_signed_url(url, credentials(), 1700000000, kVoice),
            url + "?" + query + "&signature=" + tencent_asr::percent_encode(signature));

  // A time whose signature holds "+" and "/" (and the padding "=").
  uint64_t t = 1700000000;
  // Scans up to 100000 timestamps for a signature that holds both '+' and '/'. An HMAC-SHA1 is 20
  // bytes, so its Base64 is 28 characters ending in one '=', which covers the padding case.
  std::string found;
  for (; t < 1700100000; ++t) {
    const std::string s = *tencent_asr::string_to_sign(url, credentials(), t, kVoice);
    found = base64_encode(hmac_sha1("secret-key", s));
    if (found.find('+') != std::string::npos && found.find('/') != std::string::npos) break;
  }
  // Reaching the bound means no such time was found, and the checks below would then test nothing.
  ASSERT_NE(t, 1700100000u);
  const std::string expected =
      openssl_signature("secret-key", *tencent_asr::string_to_sign(url, credentials(), t, kVoice));
  // Also checks the library's hmac_sha1 and base64_encode against openssl for that time.
  ASSERT_EQ(found, expected);
  const std::string signed_url = *tencent_asr::build_signed_url(url, credentials(), t, kVoice);
  // 11 is the length of "&signature=", so tail holds only the encoded signature.
  const std::string tail = signed_url.substr(signed_url.find("&signature=") + 11);
  EXPECT_THAT(tail, HasSubstr("%2B"));
  EXPECT_THAT(tail, HasSubstr("%2F"));
  EXPECT_THAT(tail, HasSubstr("%3D"));
  // A bare '+' in a query can be read as a space, so none may be left after encoding.
  EXPECT_THAT(tail, Not(HasSubstr("+")));
  EXPECT_EQ(tail, tencent_asr::percent_encode(expected));
}

TEST(TencentSignedUrl, AddressRefusalsAndEncoding) {
  struct Row {
    std::string url, error;  // empty: signed
  };
  const std::string app_id = "腾讯实时识别地址缺少 AppID（路径需形如 /asr/v2/{appid}）";
  for (const Row& row : std::vector<Row>{
           {"wss://h.example/asr/v2/1250000000", ""},
           {"ws://127.0.0.1:9/asr/v2/1", ""},
           {"WSS://H.example/asr/v2/1", ""},
           {"wss://h.example/asr/v2/", app_id},
           {"wss://h.example/asr/v2/%20", ""},
           {"wss://h.example", app_id},
           {"http://h.example/asr/v2/1", "腾讯实时识别地址必须使用 wss://"},
           {"https://h.example/asr/v2/1", "腾讯实时识别地址必须使用 wss://"},
           {"wss://h.example/asr/v2/1?a=b", "腾讯实时识别地址不能包含查询参数"},
       }) {
    Result<std::string> r = tencent_asr::build_signed_url(row.url, credentials(), 5, kVoice);
    if (row.error.empty()) {
      EXPECT_TRUE(r.ok()) << row.url << ": " << r.error();
      if (r.ok()) {
        // rfind from position 0 is a starts-with test: the signed address must begin with the
        // unchanged url, followed by the first parameter.
        EXPECT_EQ(r->rfind(row.url + "?engine_type=", 0), 0u) << *r;
      }
    } else {
      EXPECT_EQ(r.error(), row.error) << row.url;
    }
  }
  // Unparseable text, a fragment and a port above 65535 all give the same error prefix, followed
  // by a detail.
  for (const char* bad : {"no url", "wss://h/asr/v2/1#f", "wss://h:99999/asr/v2/1"}) {
    EXPECT_THAT(tencent_asr::build_signed_url(bad, credentials(), 5, kVoice).error(),
                HasSubstr("腾讯实时识别地址无效："))
        << bad;
  }
  // An empty engine type is sent empty.
  TencentCredentials c = credentials();
  // An empty engine type is still signed. With timestamp 5, expired is 5 + 21600 = 21605.
  c.engine_type.clear();
  EXPECT_THAT(*tencent_asr::build_signed_url("wss://h/asr/v2/1", c, 5, kVoice),
              HasSubstr("?engine_type=&expired=21605&"));
  // Unreserved characters pass through. Every other byte becomes %XX in upper-case hex, so a space
  // is %20 and the two UTF-8 bytes of é become %C3%A9.
  EXPECT_EQ(tencent_asr::percent_encode("aZ09-._~ +/=é"), "aZ09-._~%20%2B%2F%3D%C3%A9");
}

// create refuses only a missing or blank id or key. Every other problem, including a query in the
// url, gets through create and is reported by validate(), as the rows below check.
TEST(TencentProtocol, CredentialsAndValidation) {
  const SystemClock clock;
  const std::string need = "腾讯实时识别需要填写 SecretId 与 SecretKey";
  auto make = [&](std::map<std::string, std::string> extra, std::string url = "wss://h/asr/v2/1") {
    return TencentProtocol::create(std::move(url), std::move(extra), clock, new_uuid_v4);
  };
  EXPECT_EQ(make({{"secretId", "id"}}).error(), need);
  // An id made only of spaces counts as missing.
  EXPECT_EQ(make({{"secretId", "  "}, {"secretKey", "k"}}).error(), need);
  auto hidden = [](const std::string& key) {
    return "腾讯引擎凭证 " + key +
           " 包含不可见字符（复制时可能带入了隐藏字符），请删除后重新输入。";
  };
  struct Row {
    std::map<std::string, std::string> extra;
    std::string url, error;
  };
  for (const Row& row : std::vector<Row>{
           {{{"secretId", " id\t"}, {"secretKey", "\n key "}}, "wss://h/asr/v2/1", ""},
           {{{"secretId", "id"}, {"secretKey", "a b"}}, "wss://h/asr/v2/1", hidden("secretKey")},
           {{{"secretId", "id"}, {"secretKey", "a\tb"}}, "wss://h/asr/v2/1", hidden("secretKey")},
           {{{"secretId", "id"}, {"secretKey", "ａb"}}, "wss://h/asr/v2/1", hidden("secretKey")},
           {{{"secretId", "i\u200bd"}, {"secretKey", "k"}}, "wss://h/asr/v2/1", hidden("secretId")},
           {{{"secretId", "id"}, {"secretKey", "k"}, {"engineType", "16k zh"}},
            "wss://h/asr/v2/1",
            hidden("engineType")},
           {{{"secretId", "id"}, {"secretKey", "k"}},
            "wss://h/asr/v2/1?x=1",
            "腾讯实时识别地址不能包含查询参数"},
       }) {
    auto client = make(row.extra, row.url);
    ASSERT_TRUE(client.ok()) << client.error();
    // An empty message means validation passed.
    EXPECT_EQ((*client)->validate().message(), row.error) << row.url;
  }
}

class TencentUnitTest : public ::testing::Test {
 protected:
  TencentUnitTest() : app_(dir_.path()) {}
  // With this context, result times in the Results test come out 1000 ms later than sent: a
  // start_time of 100 becomes start_ms 1100.
  ProtocolContext context() {
    return ProtocolContext{session_, 1000, 1, AudioSource::kMic, &clock_};
  }
  // The result of create is dereferenced without a check; these credentials are non-blank, so
  // create succeeds.
  std::unique_ptr<TencentProtocol> client() {
    return std::move(*TencentProtocol::create(
        "wss://h/asr/v2/1", {{"secretId", "id"}, {"secretKey", "k"}}, clock_, new_uuid_v4));
  }
  testing::TempDir dir_;
  testing::FakeApp app_;
  testing::FakeClock clock_;
  std::shared_ptr<LiveSession> session_ = make_session(dir_.path(), "zh", "none");
};

// Frames are kTencentChunkBytes (1280) long. 640 bytes are held back, a second 640 completes one
// frame with both pieces in order, and finish sends whatever is pending with a 3000 ms wait for
// the acknowledgement.
TEST_F(TencentUnitTest, AudioFramesAndFinish) {
  std::unique_ptr<TencentProtocol> p = client();
  ASSERT_TRUE(p->on_connected(context())->empty());
  EXPECT_TRUE(p->encode_audio(std::vector<uint8_t>(640)).empty());
  std::vector<Outbound> frames = p->encode_audio(std::vector<uint8_t>(640, 1));
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].kind, Outbound::Kind::kBinary);
  EXPECT_EQ(frames[0].data, std::string(640, '\0') + std::string(640, '\1'));
  EXPECT_TRUE(p->encode_audio(std::vector<uint8_t>(640)).empty());
  FinishPlan plan = p->finish();
  EXPECT_EQ(plan.ack_timeout.count(), 3000);
  ASSERT_EQ(plan.frames.size(), 1u);
  EXPECT_EQ(plan.frames[0].data.size(), 640u);
  // A second finish has nothing left to send.
  EXPECT_TRUE(p->finish().frames.empty());
  // 3000 bytes make two full frames (2560 bytes) with 440 held back. on_connected then drops those
  // 440, so the next finish sends nothing.
  EXPECT_EQ(p->encode_audio(std::vector<uint8_t>(3000)).size(), 2u);
  ASSERT_TRUE(p->on_connected(context()).ok());  // a new connection drops the rest
  EXPECT_TRUE(p->finish().frames.empty());
}

TEST_F(TencentUnitTest, Results) {
  std::unique_ptr<TencentProtocol> p = client();
  // A result with start_time 0 takes this session position, as the third result checks.
  session_->raise_elapsed_ms(9000);
  using K = ProviderOutcome::Kind;
  auto handle = [&](const std::string& frame) { return p->handle_text(app_, context(), frame); };
  // slice_type 1 is stored as a segment that is not final.
  EXPECT_EQ(handle(R"({"code":0,"message_id":"m0","result":{"slice_type":1,)"
                   R"("voice_text_str":"测","start_time":100,"end_time":500}})")
                .kind,
            K::kIngested);
  ASSERT_EQ(session_->segments().size(), 1u);
  EXPECT_FALSE(session_->segments()[0].is_final);
  // slice_type 2 keeps the count at one and makes that segment final. It takes the message_id as
  // task_id and adds the 1000 ms offset to both times.
  EXPECT_EQ(handle(R"({"code":0,"message_id":"m1","final":0,"result":{"slice_type":2,)"
                   R"("voice_text_str":"测试","start_time":100,"end_time":900,"index":0},)"
                   R"("message":""})")
                .kind,
            K::kIngested);
  ASSERT_EQ(session_->segments().size(), 1u);
  LiveSegment s = session_->segments()[0];
  EXPECT_TRUE(s.is_final);
  EXPECT_EQ(s.recognized_text, "测试");
  EXPECT_EQ(s.task_id, "m1");
  EXPECT_EQ(s.start_ms, 1100u);
  EXPECT_EQ(s.end_ms, 1900u);
  EXPECT_FALSE(s.speaker.has_value());
  // A start of 0 is the session's own position; an end of 0 is none.
  EXPECT_EQ(handle(R"({"result":{"slice_type":2,"voice_text_str":"后来"}})").kind, K::kIngested);
  ASSERT_EQ(session_->segments().size(), 2u);
  EXPECT_EQ(session_->segments()[1].start_ms, 9000u);
  EXPECT_FALSE(session_->segments()[1].end_ms.has_value());

  // When the message is empty, the failure text falls back to one built from the code.
  ProviderOutcome failed = handle(R"({"code":4008,"message":""})");
  EXPECT_EQ(failed.kind, K::kFailed);
  EXPECT_EQ(failed.message, "腾讯实时识别错误（4008）：状态码 4008");
  EXPECT_EQ(handle(R"({"code":-1,"message":"no"})").message, "腾讯实时识别错误（-1）：no");
  // final 1 asks for a reconnect, and its result is not stored: the count checked below stays at
  // two.
  EXPECT_EQ(handle(R"({"code":0,"final":1,"result":{"slice_type":2,"voice_text_str":"x"}})").kind,
            K::kReconnect);
  testing::LogCapture log;
  // Each of these continues without storing anything: missing or null results, blank text,
  // non-JSON, a non-object, a code or message of the wrong type, a fractional code, a code beyond
  // 32 bits, a string time and an array result. At least one parse failure must be logged.
  for (const char* skipped :
       {"{}", R"({"result":null})", R"({"result":{"voice_text_str":"  "}})", "not json", "[1]",
        R"({"code":"0"})", R"({"message":null})", R"({"code":1.5})", R"({"code":4294967296})",
        R"({"result":{"start_time":"1"}})", R"({"result":[]})"}) {
    EXPECT_EQ(handle(skipped).kind, K::kContinue) << skipped;
  }
  EXPECT_EQ(session_->segments().size(), 2u);
  EXPECT_THAT(log.lines(), Contains(HasSubstr("tencent-asr: 无法解析响应：")));
  // Binary frames are ignored.
  EXPECT_EQ(p->handle_binary(app_, context(), "x").kind, K::kContinue);
}

class TencentStreamTest : public ProviderTaskTest {};

TEST_F(TencentStreamTest, AWholeStreamAgainstTheFake) {
  auto fake = testing::TencentFake::start("AKIDstream", "stream-secret-key");
  ASSERT_TRUE(fake.ok()) << fake.error();
  (*fake)->on_audio([](size_t connection, size_t) {
    std::vector<std::string> out;
    if (connection == 0) {
      out.push_back(R"({"code":0,"message_id":"m1","final":0,"result":{"slice_type":2,)"
                    R"("voice_text_str":"测试","start_time":100,"end_time":900,"index":0},)"
                    R"("message":""})");
      out.push_back(R"({"code":4008,"message":""})");
    } else if (connection == 1) {
      out.push_back(R"({"code":0,"final":1})");
    }
    return out;
  });
  testing::LogCapture log;
  // The first signature is dated with this time; the first verified timestamp must equal it.
  clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1700000000)));
  // The url given to create is empty, and the address actually signed is the one passed to start.
  // The padded secret id must be trimmed to match the one the fake expects.
  auto client = TencentProtocol::create(
      "",
      {{"secretId", " AKIDstream "}, {"secretKey", "stream-secret-key"}, {"engineType", "16k_zh"}},
      clock_, new_uuid_v4);
  ASSERT_TRUE(client.ok());
  start(std::move(*client), (*fake)->server().url("/asr/v2/1250000000"), "zh", "none");
  ASSERT_TRUE(wait_state_count("connected", 1));
  // The two 640-byte pieces form the single 1280-byte frame that makes the fake answer on
  // connection 0.
  audio(640, 1);
  audio(640, 2);
  ASSERT_TRUE(eventually([&] { return errors().size() == 1; }));
  EXPECT_EQ(errors()[0], "腾讯实时识别错误（4008）：状态码 4008");
  ASSERT_EQ(session_->segments().size(), 1u);
  EXPECT_TRUE(session_->segments()[0].is_final);
  EXPECT_EQ(session_->segments()[0].task_id, "m1");
  // The reconnect signs with the time it is made at. Its back-off is posted
  // after the error is seen: step the fake clock until it has happened.
  clock_.set_wall(std::chrono::system_clock::time_point(std::chrono::seconds(1700000005)));
  ASSERT_TRUE(eventually([&] {
    runner_.advance(std::chrono::milliseconds(100));
    const auto s = states();
    return std::count(s.begin(), s.end(), "connected") >= 2;
  }));
  audio(1280, 3);  // answered with final 1: a reconnect without an error
  ASSERT_TRUE(eventually([&] {
    runner_.advance(std::chrono::milliseconds(100));
    return (*fake)->server().connections() == 3 && states().back() == "connected";
  }));
  // 640 + 1000 = 1640 bytes: one 1280-byte frame, with 360 held back. Ending the voice flushes
  // those 360 as the last, short frame.
  audio(640, 4);
  audio(1000, 5);
  voice_end_now();
  // Four frames: one each on the first two connections, then the full frame and the short one on
  // the third.
  ASSERT_TRUE(eventually([&] { return (*fake)->audio_frames().size() == 4; }));
  // Steps the runner 500 ms on each poll until the task has ended.
  ASSERT_TRUE(eventually([&] {
    runner_.advance(std::chrono::milliseconds(500));
    return task_->wait_ended(std::chrono::milliseconds(0));
  }));
  EXPECT_EQ(states().back(), "closed");
  // The reconnect after final 1 adds no error, so only the first error is listed.
  EXPECT_THAT(errors(), ElementsAre("腾讯实时识别错误（4008）：状态码 4008"));

  EXPECT_TRUE((*fake)->problems().empty()) << ::testing::PrintToString((*fake)->problems());
  using Frame = std::pair<size_t, size_t>;
  EXPECT_THAT((*fake)->audio_frames(),
              ElementsAre(Frame{0, 1280}, Frame{1, 1280}, Frame{2, 1280}, Frame{2, 360}));
  std::vector<uint64_t> timestamps;
  std::set<std::string> voices;
  // The fake recomputes the signature of each connection. The second timestamp follows the
  // advanced clock, and three distinct voice ids show that each connection gets a fresh id.
  for (size_t c = 0; c < 3; ++c) {
    Result<testing::TencentSignedQuery> q = (*fake)->verify(c, "/asr/v2/1250000000");
    ASSERT_TRUE(q.ok()) << c << ": " << q.error();
    EXPECT_EQ(q->params.at("engine_type"), "16k_zh");
    timestamps.push_back(q->timestamp);
    voices.insert(q->params.at("voice_id"));
  }
  EXPECT_EQ(timestamps[0], 1700000000u);
  EXPECT_GT(timestamps[1], timestamps[0]);
  EXPECT_EQ(voices.size(), 3u);
  // Neither the secret, nor the signature, nor the secret id reach a log line.
  const std::string signature = (*fake)->verify(0, "/asr/v2/1250000000")->params.at("signature");
  for (const std::string& line : log.lines()) {
    EXPECT_THAT(line, Not(HasSubstr("stream-secret-key")));
    EXPECT_THAT(line, Not(HasSubstr("AKIDstream")));
    EXPECT_THAT(line, Not(HasSubstr(tencent_asr::percent_encode(signature))));
    EXPECT_THAT(line, Not(HasSubstr("signature=")));
  }
}

}  // namespace
}  // namespace kavro::live
