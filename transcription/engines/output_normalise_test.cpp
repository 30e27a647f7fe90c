// transcription/engines/output_normalise_test.cpp
// The engines' outputs turned into segments: FunASR's JSON line and speaker
// labels, the JSON files' bounds and lists, VibeVoice's markers.
#include "transcription/engines/output_normalise.h"

#include <gtest/gtest.h>

namespace kavro::stt {
namespace {

// The cases trace the scan: CR and LF line ends and the blanks around a line are stripped, the
// last line starting with "{" or "[" wins even when plain text follows it, and input with no such
// line, empty input included, fails with kFunasrNoJson.
TEST(ParseFunasrJson, FindsTheLastJsonLineAfterLogs) {
  struct Case {
    std::string text;
    std::string expected;  // dump of the value, or the error
  };
  const std::vector<Case> cases = {
      {"loading 10%\r\nloading 100%\n{\"text\":\"a\"}\n", R"({"text":"a"})"},
      {"[1,2]\nplain text after\n", "[1,2]"},
      {"  {\"x\":1}  \n\n", R"({"x":1})"},
      {"only logs\n", kFunasrNoJson},
      {"", kFunasrNoJson},
  };
  for (const Case& c : cases) {
    Result<Json> r = parse_funasr_json(c.text);
    EXPECT_EQ(r.ok() ? r->dump() : r.error(), c.expected) << c.text;
  }
  // A line that starts like JSON but does not parse fails with the parser's own message, so the
  // check only requires that the error differs from kFunasrNoJson.
  Result<Json> broken = parse_funasr_json("{\"text\":\n");
  ASSERT_FALSE(broken.ok());
  EXPECT_NE(broken.error(), kFunasrNoJson);
}

// The result is an array of two objects, and the expected whole text below never contains the
// second object's "ignored", so only the first object's sentence list feeds the output here.
TEST(NormalizeFunasr, SpeakerLabelsIdsAndWholeText) {
  const Json result = Json::parse(R"([{
    "sentence_info": [
      {"sentence": " 你好  世界 ", "start": 0, "end": 800, "spk": 0, "score": 0.9},
      {"text": "second", "start": 800.5, "end": 1600, "spk": 1, "confidence": 0.7},
      {"sentence": "  ", "text": ""},
      {"sentence": "fourth", "speaker": "alice"},
      {"sentence": "fifth", "speaker": "+4", "voiceprint_id": "vp-1"},
      {"sentence": "sixth", "spk": null, "speaker": "bob"},
      {"sentence": "seventh", "spk": 2, "speakerName": "  Dr   Lee "}
    ]}, {"text": "ignored"}])");
  const Json out = normalize_funasr_output(result);
  const Json& s = out["segments"];
  // Seven sentences give six segments: the third has only blank text and is dropped, yet ids keep
  // each sentence's position in the list, so the fourth sentence becomes "seg-4".
  ASSERT_EQ(s.size(), 6u);
  // The first segment shows the full shape: the sentence is trimmed and its inner run of blanks
  // collapsed, numeric spk 0 becomes "spk-1" and "发言人1" with rawSpeaker "0", and `score` becomes
  // `confidence`.
  EXPECT_EQ(s[0], Json::parse(R"({"id":"seg-1","text":"你好 世界","startMs":0,"endMs":800,
    "speakerId":"spk-1","speakerName":"发言人1","rawSpeaker":"0","confidence":0.9,
    "voiceprintId":null})"));
  EXPECT_EQ(s[1]["speakerId"], "spk-2");
  EXPECT_EQ(s[1]["startMs"], 800.5);  // copied as given
  EXPECT_EQ(s[1]["confidence"], 0.7);
  EXPECT_EQ(s[2]["id"], "seg-4");  // the empty third item still counts
  EXPECT_EQ(s[2]["speakerId"], "spk-alice");
  EXPECT_EQ(s[2]["speakerName"], "发言人alice");
  EXPECT_EQ(s[2]["startMs"], nullptr);
  // The speaker string "+4" is read as the number 4 and shifted by one like numeric spk, giving
  // "spk-5", while a non-numeric "alice" is used as is.
  EXPECT_EQ(s[3]["speakerId"], "spk-5");
  EXPECT_EQ(s[3]["voiceprintId"], "vp-1");
  EXPECT_EQ(s[4]["speakerId"], nullptr);  // null spk does not fall back
  EXPECT_EQ(s[4]["speakerName"], nullptr);
  EXPECT_EQ(s[4]["rawSpeaker"], nullptr);
  // A given speakerName is trimmed and its inner blanks collapsed, and it replaces the derived
  // name while the id still comes from spk 2, giving "spk-3".
  EXPECT_EQ(s[5]["speakerName"], "Dr Lee");
  EXPECT_EQ(s[5]["speakerId"], "spk-3");
  // No blank is put between the CJK "世界" and "second", while the Latin pieces get one each.
  EXPECT_EQ(out["text"], "你好 世界second fourth fifth sixth seventh");
  // A lone object without a sentence list yields its text trimmed and collapsed and an empty
  // segment list.
  EXPECT_EQ(normalize_funasr_output(Json::parse(R"({"text":" a  b "})")),
            Json::parse(R"({"text":"a b","segments":[]})"));
}

TEST(NormalizeWhisper, BoundsListsAndSpeakers) {
  const Json file = Json::parse(R"({
    "segments": [{"text": "not used"}],
    "transcription": [
      {"text": " a ", "offsets": {"from": 1500, "to": 3200}, "start": 9, "end": 9},
      {"text": "b", "start": 1.2345, "end": 2.9999},
      {"text": "c", "startMs": 250.5, "start": 0.25, "endMs": 400},
      {"text": "   "},
      {"text": "d", "speaker": "2"},
      {"text": "e", "speaker": ""},
      "not an object",
      {"text": "f", "startMs": -5}
    ]})");
  // Both `segments` and `transcription` are present; the six results come from `transcription`, so
  // that list takes precedence.
  std::vector<Json> s = normalize_whisper_output(file);
  // The blank-text item and the non-object string are dropped, while ids keep list positions, as
  // "seg-5" and "seg-8" below show.
  ASSERT_EQ(s.size(), 6u);
  // The offsets object takes precedence over start and end, and a missing speaker gives three
  // nulls rather than absent keys.
  EXPECT_EQ(s[0], Json::parse(R"({"id":"seg-1","text":"a","startMs":1500,"endMs":3200,
    "speakerId":null,"speakerName":null,"rawSpeaker":null})"));
  // Seconds are multiplied by 1000 and truncated: 1.2345 gives 1234 and 2.9999 gives 2999, not
  // 3000.
  EXPECT_EQ(s[1]["startMs"], 1234);
  EXPECT_EQ(s[1]["endMs"], 2999);
  // Both the fractional startMs 250.5 and start 0.25 seconds lead to 250, so this case pins the
  // value, not which key supplied it.
  EXPECT_EQ(s[2]["startMs"], 250);
  EXPECT_EQ(s[2]["endMs"], 400);
  EXPECT_EQ(s[3]["id"], "seg-5");
  // With no bound at all a JSON-file segment gets 0, unlike FunASR's null start.
  EXPECT_EQ(s[3]["startMs"], 0);
  EXPECT_EQ(s[3]["speakerId"], "spk-2");
  EXPECT_EQ(s[3]["speakerName"], "2");
  // An empty speaker string still yields the prefix alone as its id.
  EXPECT_EQ(s[4]["speakerId"], "spk-");
  EXPECT_EQ(s[5]["id"], "seg-8");
  // A negative millisecond value is kept unchanged.
  EXPECT_EQ(s[5]["startMs"], -5);
  // A `result` that is not an array gives no segments, while a `result` array is read.
  EXPECT_TRUE(normalize_whisper_output(Json::parse(R"({"result":{}})")).empty());
  EXPECT_EQ(normalize_whisper_output(Json::parse(R"({"result":[{"text":"x"}]})")).size(), 1u);
}

TEST(VibeVoiceFilter, DropsMarkersAndErrorLines) {
  std::optional<SttOutput> out =
      vibevoice_output("---READY---\r\n---ACK---\nhello there\n  world \n[ERROR] bad\n---END---\n");
  ASSERT_TRUE(out);
  EXPECT_EQ(out->text, "hello there world");
  ASSERT_EQ(out->segments.size(), 1u);
  // The surviving lines become one segment labelled as the single speaker, with both bounds 0.
  EXPECT_EQ(out->segments[0], Json::parse(R"({"text":"hello there world","speakerId":"spk-1",
    "speakerName":"发言人1","startMs":0,"endMs":0})"));
  // Markers match only in upper case, so the lower-case line is kept as text.
  EXPECT_EQ(vibevoice_output("---ready---\n")->text, "---ready---");
  // Input with only markers, or no input at all, yields no output.
  EXPECT_FALSE(vibevoice_output("---READY---\n---END---\n"));
  EXPECT_FALSE(vibevoice_output(""));
}

TEST(SegmentTexts, ConcatenatedAndSingleSpeaker) {
  std::vector<Json> s = {Json{{"text", "a"}, {"speakerId", "spk-9"}}, Json{{"text", 3}}, Json(5),
                         Json{{"text", "b"}}};
  // Non-string text and non-object items add nothing, so only "a" and "b" join, with one blank.
  EXPECT_EQ(join_segment_texts(s), "a b");
  label_single_speaker(s);
  // An existing speakerId is overwritten, and the non-object item is left untouched.
  EXPECT_EQ(s[0]["speakerId"], "spk-1");
  EXPECT_EQ(s[0]["speakerName"], "发言人1");
  EXPECT_EQ(s[0]["rawSpeaker"], "0");
  EXPECT_EQ(s[2], Json(5));
}

}  // namespace
}  // namespace kavro::stt
