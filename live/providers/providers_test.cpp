// live/providers/providers_test.cpp
// The descriptor checks, the clients' JSON and header helpers, the direct
// client's reading of provider messages, the segment ingest with its echo
// marks, and the segment file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/json_unique_keys.h"
#include "base/system_library_test_support.h"
#include "live/connections.h"
#include "live/providers/direct_protocol.h"
#include "live/providers/icu_library.h"
#include "live/providers/live_protocol.h"
#include "live/providers/segment_ingest.h"
#include "testing/fake_clock.h"
#include "testing/log_capture.h"
#include "testing/temp_dir.h"

namespace kavro::live {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Only source, url, provider and key are set; extra stays at its default, which is why the vendor
// rows add it through with_extra.
ConnectionDescriptor conn(AudioSource source, std::string url,
                          std::optional<std::string> provider = std::nullopt,
                          std::optional<std::string> key = std::nullopt) {
  ConnectionDescriptor d;
  d.source = source;
  d.url = std::move(url);
  d.provider = std::move(provider);
  d.api_key = std::move(key);
  return d;
}

// The one refusal every rejected URL in the table expects, whether the fault is the scheme, its
// case or a cleartext host that is not accepted as loopback.
constexpr char kWss[] = "translation connection must use wss://";
// Expected for a key whose trimmed text still holds an inner space, a zero-width character or
// non-ASCII letters. A key with only surrounding spaces and a tab passes.
constexpr char kInvisible[] =
    "引擎密钥包含不可见字符（复制时可能带入了隐藏字符），请删除后重新输入。";

// Each row runs a whole descriptor list through validate_connections. An empty error requires an
// ok status; otherwise the message must match exactly.
TEST(ValidateConnections, Table) {
  const auto mic = AudioSource::kMic;
  const auto sys = AudioSource::kSystem;
  struct Row {
    std::vector<ConnectionDescriptor> list;
    std::string error;  // empty: valid
  };
  const std::vector<Row> rows = {
      {{}, ""},
      {{conn(mic, "wss://a.example/x"), conn(sys, "wss://b.example")}, ""},
      {{conn(mic, "wss://a.example"), conn(mic, "wss://b.example")},
       "duplicate Mic translation connection"},
      {{conn(sys, "wss://a.example"), conn(sys, "wss://b.example")},
       "duplicate System translation connection"},
      // Cleartext only where the prefix test passes and the host dialled is
      // loopback.
      {{conn(mic, "ws://127.0.0.1:8080/d?x=1")}, ""},
      {{conn(mic, "ws://127.0.0.1")}, ""},
      {{conn(mic, "ws://127.0.0.10:9/d")}, ""},
      {{conn(mic, "ws://127.0.0.199/d")}, ""},
      {{conn(mic, "ws://localhost/path")}, ""},
      {{conn(mic, "ws://localhost")}, ""},
      {{conn(mic, "ws://localhost:9")}, ""},
      {{conn(mic, "ws://localhost?x=1")}, ""},
      {{conn(mic, "ws://localhost:port/d")}, ""},       // the task reports the address
      {{conn(mic, "ws://127.0.0.1@localhost/d")}, ""},  // loopback after the user info
      {{conn(mic, "ws://192.168.1.20/d")}, kWss},
      {{conn(mic, "ws://example.com/d")}, kWss},
      {{conn(mic, "ws://[::1]:8080/d")}, kWss},
      {{conn(mic, "ws://127.1/d")}, kWss},
      {{conn(mic, "ws://10.0.0.1/d")}, kWss},
      {{conn(mic, "WSS://a.example")}, kWss},
      {{conn(mic, "WS://localhost")}, kWss},
      {{conn(mic, "Ws://127.0.0.1")}, kWss},
      {{conn(mic, "ws://LOCALHOST/d")}, kWss},
      {{conn(mic, "ws://localhost.attacker.example/d")}, kWss},
      {{conn(mic, "ws://localhost./d")}, kWss},
      {{conn(mic, "ws://localhostx/d")}, kWss},
      {{conn(mic, "ws://127.0.0.1.example/d")}, kWss},
      {{conn(mic, "ws://127.0.0.1.example.net/d")}, kWss},
      {{conn(mic, "ws://127.0.0.1000/d")}, kWss},
      {{conn(mic, "ws://127.0.0.10.evil/d")}, kWss},
      {{conn(mic, "ws://localhost@evil/d")}, kWss},
      {{conn(mic, "ws://127.0.0.1@evil/d")}, kWss},
      {{conn(mic, "ws://127.0.0.1:80@evil/d")}, kWss},
      {{conn(mic, "ws://localhost:80@evil/d")}, kWss},
      {{conn(mic, "ws://localhost@127.0.0.1@evil/d")}, kWss},
      {{conn(mic, "ws://evil@127.0.0.1/d")}, kWss},
      {{conn(mic, "ws://user:pw@127.0.0.1/d")}, kWss},
      {{conn(mic, "http://localhost/d")}, kWss},
      {{conn(mic, "wss://a.example", std::nullopt, " abc-DEF_123 \t")}, ""},
      {{conn(mic, "wss://a.example", std::nullopt, "ab c")}, kInvisible},
      {{conn(mic, "wss://a.example", std::nullopt, "abc\u200b")}, kInvisible},
      {{conn(mic, "wss://a.example", std::nullopt, "ключ")}, kInvisible},
      {{conn(mic, "wss://a.example", "Volc")}, "未知的实时翻译引擎协议：Volc"},
      {{conn(mic, "wss://a.example", "other")}, "未知的实时翻译引擎协议：other"},
      {{conn(mic, "wss://a.example", "")}, ""},
      {{conn(mic, "wss://a.example", "direct")}, ""},
      {{conn(mic, "wss://a.example", "backend")}, ""},
      {{conn(mic, "wss://a.example", "kavro_backend")}, ""},
      {{conn(mic, "wss://a.example", "ilivedata_direct")}, ""},
      // The first failure wins, in list order.
      {{conn(mic, "ws://evil"), conn(mic, "wss://a")}, kWss},
  };
  // Failures are labelled by the last URL, since that is the entry each row varies, or by
  // "(empty)" for the empty list.
  for (const Row& row : rows) {
    const std::string what = row.list.empty() ? "(empty)" : row.list.back().url;
    Status s = validate_connections(row.list);
    if (row.error.empty()) {
      EXPECT_TRUE(s.ok()) << what << ": " << s.message();
    } else {
      EXPECT_EQ(s.message(), row.error) << what;
    }
  }
}

// Validation logs one line per connection. The URL's query is cut down to the model parameter
// alone, and the key is trimmed and shown as six characters plus its length. A descriptor with no
// provider is logged as backend, and its whole query is dropped.
TEST(ValidateConnections, LogsNoMoreOfTheKeyAndNoQueryButTheModel) {
  testing::LogCapture log;
  Status s = validate_connections(
      {conn(AudioSource::kMic, "wss://asr.example/v1?sig=SECRETSIG&model=m-2&t=9", "direct",
            " sk-verysecretkey "),
       conn(AudioSource::kSystem, "ws://127.0.0.1:5/d?token=abc")});
  ASSERT_TRUE(s.ok()) << s.message();
  const std::vector<std::string> lines = log.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_THAT(lines[0], HasSubstr("Live translation endpoint attached: source=Mic provider=direct "
                                  "url=wss://asr.example/v1?model=m-2 key=sk-ver\u2026(len 16)"));
  EXPECT_THAT(lines[1], HasSubstr("source=System provider=backend url=ws://127.0.0.1:5/d "
                                  "key=none"));
  // No piece of a secret may reach any line: not the key beyond six characters, not the signature
  // and not the token value.
  for (const std::string& line : lines) {
    EXPECT_THAT(line, Not(HasSubstr("sk-very")));
    EXPECT_THAT(line, Not(HasSubstr("SECRETSIG")));
    EXPECT_THAT(line, Not(HasSubstr("abc")));
  }
}

// Trimming comes before measuring: " sk-verysecretkey\t" logs sk-ver and length 16. A key shorter
// than six is shown whole, still followed by the ellipsis. A blank or absent key logs none.
TEST(ValidateConnections, LogsTheKeysFirstSixCharactersAndItsLength) {
  const std::pair<std::optional<std::string>, std::string> rows[] = {
      {" sk-verysecretkey\t", "key=sk-ver\u2026(len 16)"},
      {"abcdef", "key=abcdef\u2026(len 6)"},
      {"abc", "key=abc\u2026(len 3)"},
      {"  ", "key=none"},
      {std::nullopt, "key=none"},
  };
  for (const auto& [key, text] : rows) {
    testing::LogCapture log;
    ASSERT_TRUE(
        validate_connections({conn(AudioSource::kMic, "wss://a.example/v", "direct", key)}).ok());
    const std::vector<std::string> lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    const std::string& line = lines[0];
    // Only the tail of the line is compared, since the line starts with the source, provider and
    // URL.
    EXPECT_EQ(line.substr(line.size() - text.size()), text) << line;
  }
}

// Vendor clients add their own needs. volc needs a non-blank key, and qwen and dashscope need a
// key. tencent needs secretId and secretKey in extra, with no hidden characters and no query in
// its URL.
TEST(ValidateConnections, VendorClientRefusals) {
  // Takes the descriptor by value and returns the copy with extra replaced, so conn's result can
  // be extended inline.
  auto with_extra = [](ConnectionDescriptor d, std::map<std::string, std::string> extra) {
    d.extra = std::move(extra);
    return d;
  };
  const auto mic = AudioSource::kMic;
  struct Row {
    ConnectionDescriptor d;
    std::string error;  // empty: valid
  };
  const std::vector<Row> rows = {
      {conn(mic, "wss://a.example/v", "volc"), "火山同声传译需要填写 Access Key"},
      {conn(mic, "wss://a.example/v", "volc", "  "), "火山同声传译需要填写 Access Key"},
      {conn(mic, "wss://a.example/v", "volc", " KEY "), ""},
      {conn(mic, "wss://a.example/r", "qwen"), "实时翻译引擎需要填写 DashScope 兼容 API Key"},
      {conn(mic, "wss://a.example/r", "dashscope", "k"), ""},
      {with_extra(conn(mic, "wss://a.example/asr/v2/1", "tencent"), {{"secretId", "id"}}),
       "腾讯实时识别需要填写 SecretId 与 SecretKey"},
      {with_extra(conn(mic, "wss://a.example/asr/v2/1", "tencent"),
                  {{"secretId", "i\u200bd"}, {"secretKey", "k"}}),
       "腾讯引擎凭证 secretId 包含不可见字符（复制时可能带入了隐藏字符），请删除后重新输入。"},
      {with_extra(conn(mic, "wss://a.example/asr/v2/1?engine_type=x", "tencent"),
                  {{"secretId", "id"}, {"secretKey", "k"}}),
       "腾讯实时识别地址不能包含查询参数"},
      {with_extra(conn(mic, "wss://a.example/asr/v2/1", "tencent"),
                  {{"secretId", "id"}, {"secretKey", "k"}}),
       ""},
  };
  // The message is compared even when the row expects success, so an ok status must carry an empty
  // message.
  for (const Row& row : rows) {
    Status s = validate_connections({row.d});
    EXPECT_EQ(s.message(), row.error) << row.d.url << " " << row.d.provider.value_or("");
  }
}

// connections_provider gives none for an empty list, kavro_backend when the first descriptor has
// no provider, and the provider text otherwise. protocol_for builds the vendor clients. tencent
// without credentials already fails there with the validation message, and names that differ only
// in case are unknown.
TEST(ConnectionsProvider, LabelAndClientChoice) {
  EXPECT_EQ(connections_provider({}), std::nullopt);
  EXPECT_EQ(connections_provider({conn(AudioSource::kMic, "wss://a")}), "kavro_backend");
  EXPECT_EQ(connections_provider({conn(AudioSource::kMic, "wss://a", "direct")}), "direct");
  const SystemClock clock;
  for (const char* vendor : {"volc", "qwen", "dashscope"}) {
    EXPECT_TRUE(protocol_for(conn(AudioSource::kMic, "wss://a", vendor), false, clock).ok())
        << vendor;
  }
  EXPECT_EQ(
      protocol_for(conn(AudioSource::kMic, "wss://a", "tencent"), false, clock).status().message(),
      "腾讯实时识别需要填写 SecretId 与 SecretKey");
  for (const char* other : {"Volc", "tencent-asr", "other"}) {
    EXPECT_EQ(
        protocol_for(conn(AudioSource::kMic, "wss://a", other), false, clock).status().message(),
        std::string("未知的实时翻译引擎协议：") + other);
  }
}

// Object form: a null provider reads as none, an unknown key such as z is ignored, extra values
// must be strings, source must be mic or system, and url is required. The array form is
// positional: source, url, provider, key, extra.
TEST(ConnectionDescriptorDecoding, ObjectArrayExtraAndDuplicates) {
  Result<ConnectionDescriptor> ok = decode_connection(Json::parse(
      R"({"source":"system","url":"wss://a","provider":null,"apiKey":"k","extra":{"m":"x"},"z":1})"));
  ASSERT_TRUE(ok.ok()) << ok.status().message();
  EXPECT_EQ(ok->source, AudioSource::kSystem);
  EXPECT_EQ(ok->extra->at("m"), "x");
  EXPECT_EQ(ok->provider, std::nullopt);

  EXPECT_FALSE(
      decode_connection(Json::parse(R"({"source":"mic","url":"wss://a","extra":{"n":5}})")).ok());
  EXPECT_FALSE(decode_connection(Json::parse(R"({"source":"speaker","url":"wss://a"})")).ok());
  EXPECT_FALSE(decode_connection(Json::parse(R"({"source":"mic"})")).ok());

  Result<ConnectionDescriptor> array =
      decode_connection(Json::parse(R"(["mic","ws://localhost/d","direct","key",{"a":"b"}])"));
  ASSERT_TRUE(array.ok()) << array.status().message();
  EXPECT_EQ(array->url, "ws://localhost/d");
  EXPECT_EQ(array->api_key, "key");
  EXPECT_EQ(array->extra->at("a"), "b");

  // Repeated keys are refused where the text is read.
  EXPECT_FALSE(parse_json_unique_keys(R"({"source":"mic","url":"wss://a","url":"wss://b"})").ok());
}

// Traced cases: the number 12 reads as the text "12", and "+15" as 15. "max" is exactly 2^64−1 and
// is kept, while "big" is one more and gives 0. The number 2.5 gives 0 because its text has a dot.
// Booleans, objects and null give no string at all.
TEST(ClientHelpers, ValueStringValueU64AttachHeader) {
  const Json j = Json::parse(
      R"({"n":12,"s":"+15","neg":"-1","frac":"1.5","empty":"","plus":"+","b":true,"big":"18446744073709551616","max":"18446744073709551615","f":2.5,"o":{},"nul":null})");
  EXPECT_EQ(value_string(j, "n"), "12");
  EXPECT_EQ(value_string(j, "s"), "+15");
  EXPECT_EQ(value_string(j, "b"), std::nullopt);
  EXPECT_EQ(value_string(j, "o"), std::nullopt);
  EXPECT_EQ(value_string(j, "nul"), std::nullopt);
  EXPECT_EQ(value_string(j, "absent"), std::nullopt);
  const std::vector<std::pair<const char*, uint64_t>> u64 = {
      {"n", 12},  {"s", 15}, {"neg", 0},    {"frac", 0}, {"empty", 0},       {"plus", 0},
      {"big", 0}, {"b", 0},  {"absent", 0}, {"f", 0},    {"max", UINT64_MAX}};
  for (const auto& [key, want] : u64) EXPECT_EQ(value_u64(j, key), want) << key;

  // The second call matches the first name without case, so it replaces that value in place. Tab
  // is allowed, while newline, DEL, a space in the name and an empty name are each skipped,
  // leaving two entries.
  HeaderList h;
  attach_header(h, "X-Api-Key", "a");
  attach_header(h, "x-api-key", "b");  // replaces
  attach_header(h, "X-Tab", "a\tb");
  attach_header(h, "X-Line", "a\nb");
  attach_header(h, "X-Del", "a\x7f");
  attach_header(h, "Bad Name", "v");
  attach_header(h, "", "v");
  ASSERT_EQ(h.size(), 2u);
  EXPECT_EQ(h[0].second, "b");
  EXPECT_EQ(h[1], (std::pair<std::string, std::string>{"X-Tab", "a\tb"}));
}

// With a time base of 600, startTs 120 becomes 720 and endTs 250 becomes 850. With no taskId, the
// task id is the startTs text ("120"). No SpeakerId means no speaker. The context's epoch and
// source are copied onto the result.
TEST(DirectClient, TimeRuleTaskIdSpeakerAndMethods) {
  ProtocolContext ctx;
  ctx.time_base_ms = 600;
  ctx.epoch = 3;
  ctx.source = AudioSource::kSystem;
  const uint64_t started = 1700000000000ULL;
  auto read = [&](const std::string& frame) { return direct_provider_text(frame, ctx, started); };

  std::optional<ProviderText> t =
      read(R"({"method":"recognizedResult","asr":"hi","startTs":120,"endTs":250})");
  ASSERT_TRUE(t);
  EXPECT_TRUE(t->is_recognition && t->is_final);
  EXPECT_EQ(t->start_ms, 720u);
  EXPECT_EQ(t->end_ms, 850u);
  EXPECT_EQ(t->task_id, "120");
  EXPECT_EQ(t->stream_id, std::nullopt);
  EXPECT_EQ(t->speaker, std::nullopt);
  EXPECT_EQ(t->epoch, 3u);
  EXPECT_EQ(t->source, AudioSource::kSystem);

  // The epoch-sized values are read relative to started and without the time base: 1700000005000
  // gives 5000, and 1699999999000, which lies before started, gives 0. An endTs of 0 means no end.
  t = read(R"({"method":"recognizedTempResult","asr":"x","startTs":1700000005000,"endTs":0})");
  EXPECT_EQ(t->start_ms, 5000u);
  EXPECT_EQ(t->end_ms, std::nullopt);
  EXPECT_FALSE(t->is_final);
  t = read(R"({"method":"recognizedTempResult","asr":"x","startTs":1699999999000})");
  EXPECT_EQ(t->start_ms, 0u);
  // A missing startTs falls back to the time base (600), and a missing taskId to "0". A numeric
  // streamId becomes its text, and string times are read as well: "40" gives 640, and "-5" gives
  // no end.
  t = read(R"({"method":"recognizedTempResult","asr":"x","taskId":"T-1","streamId":7})");
  EXPECT_EQ(t->start_ms, 600u);
  EXPECT_EQ(t->task_id, "T-1");
  EXPECT_EQ(t->stream_id, "7");
  t = read(R"({"method":"recognizedTempResult","asr":"x"})");
  EXPECT_EQ(t->task_id, "0");
  t = read(R"({"method":"recognizedTempResult","asr":"x","startTs":"40","endTs":"-5"})");
  EXPECT_EQ(t->start_ms, 640u);
  EXPECT_EQ(t->end_ms, std::nullopt);

  // SpeakerId must be a non-negative JSON integer, stored as one more than sent: 0 becomes 1 and
  // 41 becomes 42. Negative, fractional and string values give no speaker. The large rows pin what
  // the mapping returns at and past 32 bits.
  const std::vector<std::pair<std::string, std::optional<uint32_t>>> speakers = {
      {"0", 1u},
      {"41", 42u},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"\"2\"", std::nullopt},
      {"4294967295", UINT32_MAX},
      {"4294967296", 1u},
      {"9223372036854775807", UINT32_MAX}};
  for (const auto& [raw, want] : speakers) {
    t = read(R"({"method":"translatedResult","trans":"y","SpeakerId":)" + raw + "}");
    ASSERT_TRUE(t) << raw;
    EXPECT_EQ(t->speaker, want) << raw;
  }

  // A translation frame that carries both fields takes its text from trans and is not a
  // recognition.
  t = read(R"({"method":"translatedTempResult","trans":"t","asr":"a"})");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->text, "t");
  EXPECT_FALSE(t->is_recognition);
  // No text comes from: a translation without trans, an empty asr, voiceEnd, an unknown or
  // non-string method, non-JSON, or a JSON array.
  for (const char* dropped :
       {R"({"method":"translatedResult","asr":"a"})", R"({"method":"recognizedResult","asr":""})",
        R"({"method":"voiceEnd"})", R"({"method":"other","asr":"a"})", "not json", "[1]",
        R"({"method":5,"asr":"a"})"}) {
    EXPECT_FALSE(read(dropped)) << dropped;
  }
  // Only an empty string is dropped; a single space still yields text.
  t = read(R"({"method":"recognizedResult","asr":" "})");
  ASSERT_TRUE(t);  // white space is text

  // The direct client ends a stream with one 21-byte voiceEnd text frame and keeps the default
  // 3000 ms wait. Audio goes out unchanged as a single binary frame, and even empty PCM yields one
  // frame.
  DirectProtocol direct;
  FinishPlan plan = direct.finish();
  ASSERT_EQ(plan.frames.size(), 1u);
  EXPECT_EQ(plan.frames[0].data, "{\"method\":\"voiceEnd\"}");
  EXPECT_EQ(plan.frames[0].data.size(), 21u);
  EXPECT_EQ(plan.ack_timeout, std::chrono::milliseconds(3000));
  std::vector<Outbound> audio = direct.encode_audio({1, 2, 3});
  ASSERT_EQ(audio.size(), 1u);
  EXPECT_EQ(audio[0].kind, Outbound::Kind::kBinary);
  EXPECT_EQ(audio[0].data, std::string("\x01\x02\x03", 3));
  EXPECT_EQ(direct.encode_audio({}).size(), 1u);
}

// Each session lives in its own temporary folder with English as the source language. put sends
// one ProviderText with epoch 2 and task id "task" through ingest_provider_text on fake time.
class IngestTest : public ::testing::Test {
 protected:
  std::shared_ptr<LiveSession> make(bool dual_channel = false, std::string target = "zh") {
    SessionInit init;
    init.session_id = "sess";
    init.session_dir = dir_.path();
    init.source_language = "en";
    init.target_language = std::move(target);
    init.dual_channel = dual_channel;
    return std::make_shared<LiveSession>(std::move(init));
  }
  ProviderEmission put(LiveSession& s, AudioSource source, std::optional<std::string> stream,
                       uint64_t start, std::optional<uint64_t> end, bool recognition, bool final,
                       std::string text) {
    ProviderText t;
    t.source = source;
    t.epoch = 2;
    t.stream_id = std::move(stream);
    t.start_ms = start;
    t.end_ms = end;
    t.is_recognition = recognition;
    t.is_final = final;
    t.task_id = "task";
    t.text = std::move(text);
    return ingest_provider_text(s, clock_, t);
  }
  testing::TempDir dir_;
  testing::FakeClock clock_;
};

constexpr auto kMic = AudioSource::kMic;
constexpr auto kSys = AudioSource::kSystem;
using K = ProviderEmission::Kind;

// Interim recognitions return a single updated segment and leave segments.json unwritten. A final
// one returns the whole list and writes the file. The id joins session, epoch, source and stream
// id with a version-4 UUID.
TEST_F(IngestTest, InterimsUpdateOneSegmentAndOnlyTheFinalWritesTheFile) {
  auto s = make();
  EXPECT_EQ(put(*s, kMic, "s1", 100, 200, true, false, "he").kind, K::kSegment);
  EXPECT_FALSE(std::filesystem::exists(dir_.path() / "segments.json"));
  EXPECT_EQ(put(*s, kMic, "s1", 100, 300, true, false, "hel").kind, K::kSegment);
  ProviderEmission fin = put(*s, kMic, "s1", 100, 400, true, true, "hello");
  EXPECT_EQ(fin.kind, K::kSegments);
  ASSERT_EQ(fin.segments.size(), 1u);
  EXPECT_EQ(fin.segments[0].recognized_text, "hello");
  EXPECT_FALSE(fin.segments[0].is_final);  // its translation is still due
  EXPECT_THAT(fin.segments[0].id,
              ::testing::MatchesRegex("^sess:2:Mic:s1:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                      "[89ab][0-9a-f]{3}-[0-9a-f]{12}$"));
  std::ifstream in(dir_.path() / "segments.json");
  std::stringstream file;
  file << in.rdbuf();
  // The file holds exactly what segments_file_text produces for the session's current list.
  EXPECT_EQ(file.str(), segments_file_text(s->segments()));
  // The translation completes it.
  fin = put(*s, kMic, "s1", 100, 400, false, true, "你好");
  EXPECT_TRUE(fin.segments[0].is_final);
  EXPECT_EQ(s->segments().size(), 1u);
}

TEST_F(IngestTest, StreamIdsTheHundredMillisecondRuleAndSources) {
  // The translation lands on a new segment whose recognized text stays empty.
  auto s = make();
  // A translation with no open segment creates one with no recognition.
  put(*s, kSys, std::nullopt, 50, std::nullopt, false, false, "译");
  EXPECT_EQ(s->segments()[0].recognized_text, "");
  EXPECT_EQ(s->segments()[0].translated_text, "译");

  // s1's final recognition, then s2's starts a new segment; s2's translation
  // goes to the last open segment of the source (s2).
  auto m = make();
  // s2 starts only 50 ms after s1's end, yet gets its own segment because the stream ids differ.
  put(*m, kMic, "s1", 1000, 2000, true, true, "one");
  put(*m, kMic, "s2", 2050, 2500, true, true, "two");
  ASSERT_EQ(m->segments().size(), 2u);
  put(*m, kMic, "s2", 2050, 2500, false, true, "二");
  EXPECT_EQ(m->segments()[1].translated_text, "二");
  EXPECT_EQ(m->segments()[0].translated_text, "");

  // Matched by stream id: 100 ms after the end continues, 101 ms starts anew.
  auto r = make();
  put(*r, kMic, "s1", 0, 1000, true, true, "first");
  put(*r, kMic, "s1", 1100, 1200, true, true, "replaced");
  ASSERT_EQ(r->segments().size(), 1u);
  EXPECT_EQ(r->segments()[0].recognized_text, "replaced");
  put(*r, kMic, "s1", 1301, 1400, true, true, "new");
  EXPECT_EQ(r->segments().size(), 2u);

  // Interim after final: within 100 ms ignored, later opens a new segment.
  auto i = make();
  put(*i, kMic, "s1", 0, 1000, true, true, "final");
  put(*i, kMic, "s1", 1050, std::nullopt, true, false, "late interim");
  ASSERT_EQ(i->segments().size(), 1u);
  EXPECT_EQ(i->segments()[0].recognized_text, "final");
  put(*i, kMic, "s1", 1200, std::nullopt, true, false, "next");
  EXPECT_EQ(i->segments().size(), 2u);

  // No stream ids at all: the 100 ms rule decides.
  auto n = make();
  put(*n, kSys, std::nullopt, 0, 500, true, true, "a");
  put(*n, kSys, std::nullopt, 600, 700, true, true, "b");
  EXPECT_EQ(n->segments().size(), 1u);
  put(*n, kSys, std::nullopt, 801, 900, true, true, "c");
  EXPECT_EQ(n->segments().size(), 2u);

  // Two sources never merge; equal starts sort the microphone first.
  auto two = make(true);
  put(*two, kSys, "s1", 500, 600, true, true, "sys");
  ProviderEmission e = put(*two, kMic, "s1", 500, 600, true, true, "mic");
  ASSERT_EQ(e.segments.size(), 2u);
  EXPECT_EQ(e.segments[0].source, kMic);
  EXPECT_EQ(e.segments[1].source, kSys);
}

// A target of "none" means no translation is awaited, so a final recognition alone makes the
// segment final.
TEST_F(IngestTest, TranscriptionOnlySegmentsAreFinalWithTheirRecognition) {
  auto s = make(false, "none");
  ProviderEmission e = put(*s, kMic, "s1", 0, 100, true, true, "only text");
  EXPECT_TRUE(e.segments[0].is_final);
  // A new utterance then opens a new segment (the old one is closed).
  put(*s, kMic, "s1", 150, 200, true, false, "more");
  EXPECT_EQ(s->segments().size(), 2u);
}

// A CJK run becomes overlapping two-character pairs, and a lone CJK character gives nothing. Latin
// words are lower-cased, and words of one byte are dropped: "a" goes, while the two-byte "é"
// stays. A word that meets a Hangul run joins it with a boundary pair, as in "k한".
TEST(ComparisonUnits, PairsWordsAndCase) {
  using V = std::vector<std::string>;
  EXPECT_EQ(comparison_units("今天，讨论"), (V{"今天", "天讨", "讨论"}));
  EXPECT_EQ(comparison_units("Hello, World! a"), (V{"hello", "world"}));
  EXPECT_EQ(comparison_units("ÄBC déf"), (V{"äbc", "déf"}));
  EXPECT_EQ(comparison_units("é x"), (V{"é"}));  // two bytes, kept
  EXPECT_EQ(comparison_units("字"), V{});
  EXPECT_EQ(comparison_units("ok 한국"), (V{"ok", "k한", "한국"}));
  // Lower-casing that grows the text (İ is i and a combining dot, which
  // breaks a word), final sigma, malformed UTF-8 (a break), full-width and
  // astral letters.
  EXPECT_EQ(comparison_units("İİİİ ok"), V{"ok"});
  EXPECT_EQ(comparison_units("STRASSE Straße"), (V{"strasse", "straße"}));
  EXPECT_EQ(comparison_units("ΟΔΟΣ"), V{"οδος"});
  EXPECT_EQ(comparison_units("ab\xff\xfe" "cd \xc3"), (V{"ab", "cd"}));
  EXPECT_EQ(comparison_units("ＡＢＣ１２ 𝐀𝐁"), (V{"ａｂｃ１２", "𝐀𝐁"}));
}

// ICU's functions are found under the versioned names its headers give them;
// a library that cannot be opened, or is not ICU, is named.
TEST(ComparisonUnits, TheUnicodeLibraryIsFoundOrNamed) {
  // The library is opened under the soname that the ICU headers' short version builds.
  ASSERT_TRUE(load_icu_library("libicuuc.so." U_ICU_VERSION_SHORT).ok());
  // The loader is given the label and the versioned symbol name that its failure messages are
  // expected to carry.
  expect_loader_names_its_failures(load_icu_library, "The Unicode library",
                                   "u_isalnum_" U_ICU_VERSION_SHORT);
}

// A microphone segment is marked as the echo of a system segment that starts from 5000 ms before
// it to 15000 ms after it and shares enough comparison units. Two Latin words never suffice, and
// "a big plan" also falls short once its "a" is dropped. System segments are never marked.
TEST(EchoMarks, Table) {
  auto seg = [](AudioSource source, std::string id, uint64_t start, std::string text) {
    LiveSegment s;
    s.id = std::move(id);
    s.source = source;
    s.start_ms = start;
    s.recognized_text = std::move(text);
    s.recognized_final = true;
    return s;
  };
  struct Row {
    const char* what;
    std::string mic_text;
    uint64_t mic_start;
    std::string sys_text;
    uint64_t sys_start;
    bool echo;
  };
  const std::vector<Row> rows = {
      {"six CJK characters", "今天讨论预算", 1000, "今天讨论预算吧", 4000, true},
      {"two words never", "hello world", 1000, "hello world", 1000, false},
      {"one-byte word dropped", "a big plan", 1000, "a big plan", 1000, false},
      {"three words", "the big plan", 1000, "the big plan today", 1000, true},
      {"5000 ms before", "the big plan", 6000, "the big plan", 1000, true},
      {"5001 ms before", "the big plan", 6001, "the big plan", 1000, false},
      {"15000 ms after", "the big plan", 1000, "the big plan", 16000, true},
      {"15001 ms after", "the big plan", 1000, "the big plan", 16001, false},
      {"different", "the big plan", 1000, "other words here", 1000, false},
  };
  for (const Row& row : rows) {
    std::vector<LiveSegment> list = {seg(kMic, "m", row.mic_start, row.mic_text),
                                     seg(kSys, "s", row.sys_start, row.sys_text)};
    // The preset mark shows that mark_echoes clears an earlier echo_of when no match is found.
    list[0].echo_of = "stale";
    mark_echoes(list);
    EXPECT_EQ(list[0].echo_of, row.echo ? std::optional<std::string>("s") : std::nullopt)
        << row.what;
    EXPECT_EQ(list[1].echo_of, std::nullopt);
  }
}

TEST_F(IngestTest, EchoIsMarkedOnlyOutsideDualChannel) {
  // The system segment starts 3000 ms after the microphone's, inside the window. Only the
  // single-channel session records the echo, and in both sessions the earlier microphone segment
  // sorts first.
  for (bool dual : {false, true}) {
    auto s = make(dual);
    put(*s, kSys, "a", 4000, 5000, true, true, "今天我们讨论预算吧");
    ProviderEmission e = put(*s, kMic, "b", 1000, 2000, true, true, "今天我们讨论预算");
    ASSERT_EQ(e.segments.size(), 2u);
    EXPECT_EQ(e.segments[0].source, kMic);
    if (dual) {
      EXPECT_EQ(e.segments[0].echo_of, std::nullopt);
    } else {
      EXPECT_EQ(e.segments[0].echo_of, e.segments[1].id);
    }
  }
}

TEST(SegmentFile, WriteAndReadBack) {
  // An empty list is written as "[]". full sets every field, while bare leaves the optional fields
  // unset.
  EXPECT_EQ(segments_file_text({}), "[]");
  LiveSegment full;
  full.id = "s:1:Mic:x:u";
  full.session_id = "s";
  full.epoch = 1;
  full.recognized_text = "你好";
  full.translated_text = "hi";
  full.start_ms = 5;
  full.end_ms = 9;
  full.is_final = full.recognized_final = full.translated_final = true;
  full.provider_stream_id = "x";
  full.task_id = "t";
  full.echo_of = "e";
  full.speaker = 2;
  LiveSegment bare;
  bare.id = "s:1:System:unknown:u";
  bare.session_id = "s";
  bare.source = AudioSource::kSystem;
  const std::string text = segments_file_text({full, bare});
  // The writer uses two-space indentation with no trailing newline. An absent end is written as
  // null, and recognizedFinal and translatedFinal are not written at all.
  EXPECT_EQ(text.substr(0, 30), "[\n  {\n    \"id\": \"s:1:Mic:x:u\",");
  EXPECT_NE(text.back(), '\n');
  EXPECT_THAT(text, HasSubstr("\"endMs\": null"));
  EXPECT_THAT(text, Not(HasSubstr("recognizedFinal")));
  std::vector<std::string> keys;
  OrderedJson ordered = OrderedJson::parse(text);
  for (auto& [k, v] : ordered[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "sessionId", "epoch", "source", "recognizedText",
                                            "translatedText", "startMs", "endMs", "isFinal",
                                            "providerStreamId", "taskId", "echoOf", "speaker"}));
  Result<std::vector<LiveSegment>> back = read_segments_file(text);
  ASSERT_TRUE(back.ok()) << back.status().message();
  ASSERT_EQ(back->size(), 2u);
  // The two per-side flags are not in the file, so they read back false, while isFinal survives.
  const LiveSegment& f = (*back)[0];
  EXPECT_EQ(f.recognized_text, "你好");
  EXPECT_TRUE(f.is_final);
  EXPECT_FALSE(f.recognized_final);
  EXPECT_FALSE(f.translated_final);
  EXPECT_EQ(f.speaker, 2u);
  EXPECT_EQ(f.echo_of, "e");
  EXPECT_EQ(f.end_ms, 9u);
  EXPECT_EQ((*back)[1].end_ms, std::nullopt);
  EXPECT_EQ((*back)[1].provider_stream_id, std::nullopt);
  EXPECT_EQ((*back)[1].source, AudioSource::kSystem);

  // A top-level object, an item missing required fields, and non-JSON are all refused.
  EXPECT_FALSE(read_segments_file("{}").ok());
  EXPECT_FALSE(read_segments_file(R"([{"id":"x"}])").ok());
  EXPECT_FALSE(read_segments_file("nope").ok());
}

}  // namespace
}  // namespace kavro::live
