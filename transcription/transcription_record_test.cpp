// transcription/transcription_record_test.cpp
// New queued records from page options against a stored engine
// configuration; the segment order and the transcript text.
#include "transcription/transcription_record.h"

#include <gtest/gtest.h>

#include <regex>

#include "models/engine_config.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kavro::transcription {
namespace {

// Each test gets a fresh temporary directory whose stored configuration has a funasr default with
// 5 speakers and package "pkg-a", and qwen3 for language "zh"; the tables below expect exactly
// these values.
class CreateRecordTest : public ::testing::Test {
 protected:
  void SetUp() override {
    models::TranscribeConfig config;
    config.default_config =
        models::FunasrProviderConfig{.expected_speakers = 5, .hotword_package_id = "pkg-a"};
    config.per_language["zh"] = models::Qwen3ProviderConfig{};
    ASSERT_TRUE(models::local_stt_config_save(app_, config).ok());
  }
  // EXPECT rather than ASSERT keeps the test running; a failed creation returns a null Json, so
  // later comparisons fail instead of reading an error.
  Json create(const Json& options, const std::string& path = "/Users/a/b/meeting.m4a") {
    Result<Json> r = create_queued_record(app_, clock_, path, options);
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : Json();
  }
  kavro::testing::TempDir dir_;
  AppPaths app_ = AppPaths::under(dir_.path());
  // A fixed instant makes createdAt and updatedAt exact, down to the milliseconds, in the expected
  // JSON.
  kavro::testing::FakeClock clock_{
      std::chrono::system_clock::time_point(std::chrono::milliseconds(1767225600123))};
};

TEST_F(CreateRecordTest, NoOptionsUsesTheDefault) {
  const Json r = create(Json());
  // The id is random, so only its shape is checked: "local:" followed by a version-4 UUID whose
  // variant nibble is 8 to b.
  EXPECT_TRUE(
      std::regex_match(r["id"].get<std::string>(),
                       std::regex("local:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                  "[0-9a-f]{12}")));
  // With the id removed, the whole record is compared at once, so any extra or missing key fails.
  Json expected = r;
  expected.erase("id");
  EXPECT_EQ(expected, Json::parse(R"({
    "title": "meeting.m4a", "sourcePath": "/Users/a/b/meeting.m4a",
    "createdAt": "2026-01-01T00:00:00.123Z", "updatedAt": "2026-01-01T00:00:00.123Z",
    "transcriptText": "", "status": "queued", "progressPhase": "queued",
    "expectedSpeakers": null, "hotwordPackageId": null, "language": null, "priorContext": null,
    "providerConfig": {"provider": "funasr", "expected_speakers": 5, "hotword_package_id": "pkg-a"},
    "engine": "funasr", "model": "funasr-paraformer", "segments": []})"));
}

TEST_F(CreateRecordTest, OptionsTable) {
  struct Case {
    std::string options;
    std::string provider_config;
    std::string engine, model;
  };
  // Against the stored config, expectedSpeakers applies only as a positive integer to funasr, and
  // language "zh" switches to qwen3. Null clears the hotword while a number keeps it, an
  // undecodable providerConfig falls back, and moss ignores the speaker count.
  const std::vector<Case> cases = {
      {R"({"expectedSpeakers":3})",
       R"({"provider":"funasr","expected_speakers":3,"hotword_package_id":"pkg-a"})", "funasr",
       "funasr-paraformer"},
      {R"({"expectedSpeakers":3,"language":"zh"})", R"({"provider":"qwen3"})", "qwen3",
       "qwen3-asr-1.7b-8bit"},
      {R"({"expectedSpeakers":0})",
       R"({"provider":"funasr","expected_speakers":5,"hotword_package_id":"pkg-a"})", "funasr",
       "funasr-paraformer"},
      {R"({"expectedSpeakers":-2})",
       R"({"provider":"funasr","expected_speakers":5,"hotword_package_id":"pkg-a"})", "funasr",
       "funasr-paraformer"},
      {R"({"expectedSpeakers":2.5})",
       R"({"provider":"funasr","expected_speakers":5,"hotword_package_id":"pkg-a"})", "funasr",
       "funasr-paraformer"},
      {R"({"expectedSpeakers":"2"})",
       R"({"provider":"funasr","expected_speakers":5,"hotword_package_id":"pkg-a"})", "funasr",
       "funasr-paraformer"},
      {R"({"hotwordPackageId":null})", R"({"provider":"funasr","expected_speakers":5})", "funasr",
       "funasr-paraformer"},
      {R"({"hotwordPackageId":7})",
       R"({"provider":"funasr","expected_speakers":5,"hotword_package_id":"pkg-a"})", "funasr",
       "funasr-paraformer"},
      {R"({"hotwordPackageId":"p","language":"zh"})",
       R"({"provider":"qwen3","hotword_package_id":"p"})", "qwen3", "qwen3-asr-1.7b-8bit"},
      {R"({"language":"zh","providerConfig":{"provider":"whisper","model":"medium-q5_0"}})",
       R"({"provider":"whisper","model":"medium-q5_0","campp_diarization":false})", "whisper",
       "medium-q5_0"},
      {R"({"providerConfig":{"provider":"nope"}})",
       R"({"provider":"funasr","expected_speakers":5,"hotword_package_id":"pkg-a"})", "funasr",
       "funasr-paraformer"},
      {R"({"providerConfig":{"provider":"qwen3","model":"qwen3-asr-0.6b-4bit"}})",
       R"({"provider":"qwen3","model":"qwen3-asr-0.6b-4bit"})", "qwen3", "qwen3-asr-0.6b-4bit"},
      {R"({"providerConfig":{"provider":"moss"}, "expectedSpeakers": 4})", R"({"provider":"moss"})",
       "moss", "moss-transcribe-8bit"},
  };
  // Cases are independent: creating a record writes no store, so each starts from the same
  // configuration.
  for (const Case& c : cases) {
    const Json options = Json::parse(c.options);
    const Json r = create(options);
    EXPECT_EQ(r["providerConfig"], Json::parse(c.provider_config)) << c.options;
    EXPECT_EQ(r["engine"], c.engine) << c.options;
    EXPECT_EQ(r["model"], c.model) << c.options;
    // The record keeps each option exactly as sent, even when it was rejected, and null when it is
    // absent.
    for (const char* key : {"expectedSpeakers", "hotwordPackageId", "language"}) {
      EXPECT_EQ(r[key], options.contains(key) ? options[key] : Json(nullptr)) << c.options << key;
    }
  }
}

TEST_F(CreateRecordTest, TitlesAndPriorContext) {
  // A bare "/" has no last component and is kept whole, while a trailing slash is ignored.
  EXPECT_EQ(create(Json(), "/")["title"], "/");
  EXPECT_EQ(create(Json(), "meeting.wav")["title"], "meeting.wav");
  EXPECT_EQ(create(Json(), "/a/b/")["title"], "b");
  // priorContext is copied as any JSON value, and array options are read as no options.
  EXPECT_EQ(create(Json::parse(R"({"priorContext":{"x":1}})"))["priorContext"],
            Json::parse(R"({"x":1})"));
  EXPECT_EQ(create(Json::array())["language"], nullptr);
}

TEST(SegmentOrder, StartThenMicFirstStable) {
  std::vector<Json> s = {
      Json{{"id", "a"}, {"startMs", 5000}, {"source", "system"}},
      Json{{"id", "b"}, {"startMs", 5000}, {"source", "mic"}},
      Json{{"id", "c"}, {"startMs", 1200.5}},
      Json{{"id", "d"}},
      Json{{"id", "e"}, {"startMs", 100}, {"source", "system"}},
      Json{{"id", "f"}, {"startMs", "9"}},
      Json{{"id", "g"}, {"startMs", 18446744073709551615ull}},
  };
  sort_segments(s);
  std::string order;
  for (const Json& x : s) order += x["id"].get<std::string>();
  // Start keys tie at 0 for c, d, f and g, since a fraction, a missing key, a string and a value
  // beyond the signed 64-bit range all count as 0, and these keep their input order. Then e at
  // 100; at 5000, mic's b precedes a.
  EXPECT_EQ(order, "cdfgeba");
}

TEST(Transcript, LinesJoinedByOneEmptyLine) {
  const std::vector<Json> s = {
      Json{{"speakerName", "本机"}, {"text", "  hello  "}},
      Json{{"speakerName", "本机"}, {"text", "   "}},
      Json{{"text", "no name"}},
      Json{{"speakerName", 3}, {"text", "x"}},
      Json{{"speakerName", "远端"}, {"text", 5}},
  };
  // The blank text and the numeric text give no block; a missing or numeric speakerName leaves the
  // line starting with the colon.
  EXPECT_EQ(transcript_of(s), "本机：hello\n\n：no name\n\n：x");
  EXPECT_EQ(transcript_of({}), "");
}

TEST(Transcript, RenamedSpeakersReachATextMadeFromTheirNames) {
  auto seg = [](Json name, const std::string& text) {
    Json s = {{"text", text}};
    if (!name.is_null()) s["speakerName"] = name;
    return s;
  };
  // 本机 becomes Alice; the blank segment has no block.
  const std::vector<Json> before = {seg("本机", " hello "), seg("远端", "hi"), seg("本机", "  "),
                                    seg("本机", "bye")};
  std::vector<Json> after = before;
  // Index 2 is blank, so its rename never shows; indexes 0 and 3 rename the two 本机 blocks.
  for (size_t i : {0u, 2u, 3u}) after[i]["speakerName"] = "Alice";
  struct Case {
    std::string text;
    std::optional<std::string> renamed;
  };
  // Results here depend only on block shape and names: a mismatched name, one block too few or too
  // many, or an empty text all give nullopt.
  const Case cases[] = {
      // as a dual-track run writes it
      {"本机：hello\n\n远端：hi\n\n本机：bye", "Alice：hello\n\n远端：hi\n\nAlice：bye"},
      // as a live save writes it, with a translation line
      {"本机：你好\nhello\n\n远端：hi\n\n本机：bye",
       "Alice：你好\nhello\n\n远端：hi\n\nAlice：bye"},
      // an engine's own text, an edited one, and block counts that do not fit
      {"hello hi bye", std::nullopt},
      {"本机：hello\n\nsomeone：hi\n\n本机：bye", std::nullopt},
      {"本机：hello\n\n远端：hi", std::nullopt},
      {"本机：hello\n\n远端：hi\n\n本机：bye\n\n本机：more", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(renamed_transcript(c.text, before, after), c.renamed) << c.text;
  }
  // A segment without a name, then named: the line that began with the colon.
  EXPECT_EQ(renamed_transcript("：x", {seg(nullptr, "x")}, {seg("Bo", "x")}), "Bo：x");
}

TEST(TrackLabels, IdsAndRawSpeakersCarryTheTrack) {
  std::vector<Json> s = {Json{{"id", "seg-1"}, {"rawSpeaker", "0"}, {"speakerId", "spk-1"}},
                         Json{{"id", "seg-2"}, {"rawSpeaker", 2}}, Json{{"text", "x"}}, Json(3)};
  // The non-object Json(3) must pass through unchanged, and the segment without id or rawSpeaker
  // must not gain either key.
  label_track_segments(s, "mic");
  EXPECT_EQ(s[0], Json::parse(R"({"id":"mic-seg-1","rawSpeaker":"mic:0","source":"mic",
    "speakerId":"local","speakerName":"本机"})"));
  EXPECT_EQ(s[1]["rawSpeaker"], "mic:2");
  EXPECT_FALSE(s[2].contains("rawSpeaker"));
  EXPECT_EQ(s[3], Json(3));
  // Relabelling the same vector as "system" overwrites the speaker name set for "mic".
  label_track_segments(s, "system");
  EXPECT_EQ(s[2]["speakerName"], "远端");
}

}  // namespace
}  // namespace kavro::transcription
