// live/requests_test.cpp
// The start request's checks and the capture program's command line.
#include "live/requests.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "live/session_start.h"

namespace kavro::live {
namespace {

// The six required fields only, with epoch 7 and no connections. Tests add or erase members from
// this base.
Json start_json(const std::string& id, const std::string& source = "en",
                const std::string& target = "zh") {
  return Json{{"sessionId", id},          {"title", " t "}, {"sourceLanguage", source},
              {"targetLanguage", target}, {"epoch", 7},     {"connections", Json::array()}};
}

TEST(SessionIdRule, AcceptsTheIdAlphabetAndRefusesEverythingElse) {
  struct Case {
    std::string id;
    bool valid;
  } cases[] = {
      {"abc", true},
      {"A-b_c.9", true},
      {std::string(128, 'x'), true},
      {".a", true},
      {"a..b", true},
      {"", false},
      {std::string(129, 'x'), false},
      {"a b", false},
      {"a/b", false},
      {"é", false},
      {".", false},   // the recordings folder itself
      {"..", false},  // its parent
      {"...", true},  // ordinary names
      {"....", true},
      {std::string(128, '.'), true},
      {"._.", true},
  };
  // The id is quoted in the message so that empty and dot-only ids are readable when a case fails.
  for (const Case& c : cases) EXPECT_EQ(valid_session_id(c.id), c.valid) << "\"" << c.id << "\"";
}

TEST(StartRequest, DecodesDefaultsAndRefusesWrongTypes) {
  Result<StartRequest> r = decode_start_request(start_json("s1"));
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_TRUE(r->dual_channel);
  EXPECT_FALSE(r->voice_enhancement);
  EXPECT_TRUE(r->audio_sources.empty());
  EXPECT_EQ(r->epoch, 7u);

  // Array form in declaration order: seven elements fill the required six plus audioSources, and
  // the four trailing optional members default. An empty title is accepted by the decoder.
  Json array = Json::array({"s1", "", "en", "zh", 1, Json::array(), Json::array({"system"})});
  Result<StartRequest> from_array = decode_start_request(array);
  ASSERT_TRUE(from_array.ok()) << from_array.error();
  EXPECT_EQ(from_array->audio_sources, std::vector<std::string>{"system"});

  Json missing = start_json("s1");
  missing.erase("connections");
  // The error text names the first required key that is missing, in backticks.
  EXPECT_EQ(decode_start_request(missing).error(), "missing field `connections`");
  Json wrong = start_json("s1");
  wrong["dualChannel"] = "yes";
  EXPECT_EQ(decode_start_request(wrong).error(),
            "invalid type: string \"yes\", expected a boolean");
  Json big_epoch = start_json("s1");
  // This is one past the u32 range.
  big_epoch["epoch"] = 4294967296ull;
  EXPECT_FALSE(decode_start_request(big_epoch).ok());
  Json bad_connection = start_json("s1");
  // A connection with these members must make the whole request fail.
  bad_connection["connections"] = Json::array({Json{{"source", "speaker"}, {"url", "wss://x"}}});
  EXPECT_FALSE(decode_start_request(bad_connection).ok());
}

TEST(SourcesArgument, FollowsTheListRule) {
  using V = std::vector<std::string>;
  const std::pair<V, std::string> cases[] = {
      {{}, "mic"},
      {{"system"}, "system"},
      {{"mic"}, "mic"},
      {{"mic", "system"}, "both"},
      {{"system", "mic"}, "both"},
      {{"speaker"}, "both"},
      {{"MIC"}, "both"},
      {{"mic", "mic"}, "mic"},
  };
  // wants_mic follows only the presence of "mic" or an empty list, not the word: {"speaker"} gives
  // "both" yet does not want the mic.
  for (const auto& [list, word] : cases) {
    EXPECT_EQ(sources_argument(list), word);
    StartRequest r;
    r.audio_sources = list;
    const bool has_mic = std::find(list.begin(), list.end(), "mic") != list.end();
    EXPECT_EQ(r.wants_mic(), list.empty() || has_mic) << word;
  }
}

TEST(AecEnabled, OnlyExactlyZeroTurnsItOff) {
  EXPECT_TRUE(aec_enabled(std::nullopt));
  for (const char* v : {"", "1", "00", "false", " 0"})
    EXPECT_TRUE(aec_enabled(std::string(v))) << v;
  EXPECT_FALSE(aec_enabled(std::string("0")));
}

// Per the cases, --aec appears only with dual channel and the canceller on, and "--enhance 1" only
// when --aec does and enhancement is asked for.
TEST(CaptureArguments, FollowTheSourcesChannelsAndCanceller) {
  struct Case {
    std::vector<std::string> sources;
    bool dual;
    bool enhance;
    bool aec;
    std::vector<std::string> tail;  // after --sources
  } cases[] = {
      {{}, true, false, true, {"mic", "--aec"}},
      {{"system"}, true, true, true, {"system", "--aec", "--enhance", "1"}},
      {{"mic", "system"}, true, true, false, {"both"}},  // KAVRO_AEC=0
      {{"mic", "system"}, false, true, true, {"both"}},  // warning only
      {{"mic"}, false, false, true, {"mic"}},
  };
  for (const Case& c : cases) {
    StartRequest r;
    r.audio_sources = c.sources;
    r.dual_channel = c.dual;
    r.voice_enhancement = c.enhance;
    std::vector<std::string> expected = {"--socket", "/run/s.sock", "--out", "/rec/id",
                                         "--sources"};
    expected.insert(expected.end(), c.tail.begin(), c.tail.end());
    EXPECT_EQ(capture_arguments("/run/s.sock", "/rec/id", r, c.aec), expected);
  }
}

}  // namespace
}  // namespace kavro::live
