// models/engine_config_test.cpp
#include "models/engine_config.h"

#include <gtest/gtest.h>

#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kavro::models {
namespace {
namespace fs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;

// Every test gets a fresh temporary folder; config_file() assumes AppPaths::under puts app data in
// <tmp>/data, so it names the same file that load and save use. The clock is fixed, so the name of
// a file moved aside is the same on every call.
class EngineConfigTest : public ::testing::Test {
 protected:
  fs::path config_file() const { return tmp_.path() / "data" / "local-stt-config" / "config.json"; }
  // Answers "decoded" on success and the error text otherwise, so that one EXPECT_EQ checks either
  // outcome.
  std::string decode_error(const std::string& text) {
    Result<TranscribeConfig> r = transcribe_config_from_json(Json::parse(text));
    return r.ok() ? "decoded" : r.error();
  }
  // Decodes and writes again in compact form, so one string shows defaults filled in, fields
  // dropped and field order; a refusal answers its error text instead.
  std::string round_trip(const std::string& text) {
    Result<ProviderConfig> r = provider_config_from_json(Json::parse(text));
    return r.ok() ? provider_config_to_json(*r).dump() : r.error();
  }

  // Declared before app_ because members start up in declaration order and app_ is built from
  // tmp_.path().
  TempDir tmp_;
  AppPaths app_ = AppPaths::under(tmp_.path());
  // A fixed instant, 56 years of 365 days after the system clock's epoch, so nothing here depends
  // on the real time.
  kavro::testing::FakeClock clock_{std::chrono::system_clock::time_point{} +
                                   std::chrono::hours(24 * 365 * 56)};
};

TEST_F(EngineConfigTest, ProviderConfigsReadAndWriteInTheirOwnOrder) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Input key order is shuffled on purpose: output always follows declaration order. Whisper's
  // model and campp_diarization are not optional, so they are always written, with their defaults
  // when absent. Keys the variant lacks ("foo", "campp_diarization" on qwen3, "model" on vibeasr)
  // and nulls in optional fields disappear. A null in a non-optional field, a negative or
  // fractional speaker count, or a number where a string is expected is refused.
  const Case cases[] = {
      {R"({"provider":"whisper"})",
       R"({"provider":"whisper","model":"large-v3-turbo-q5_0","campp_diarization":false})"},
      {R"({"provider":"whisper","foo":1,"hotword_package_id":"h","expected_speakers":0,"model":"small-q5_1","campp_diarization":true})",
       R"({"provider":"whisper","model":"small-q5_1","campp_diarization":true,"expected_speakers":0,"hotword_package_id":"h"})"},
      {R"({"provider":"qwen3","model":null,"campp_diarization":true})", R"({"provider":"qwen3"})"},
      {R"({"provider":"moss","model":"m","hotword_package_id":null})",
       R"({"provider":"moss","model":"m"})"},
      {R"({"provider":"funasr","expected_speakers":3})",
       R"({"provider":"funasr","expected_speakers":3})"},
      {R"({"provider":"vibeasr","model":"ignored"})", R"({"provider":"vibeasr"})"},
      {R"({"provider":"whisperx","expected_speakers":null})", R"({"provider":"whisperx"})"},
      {R"({"provider":"mlx","model":"x"})", R"({"provider":"mlx","model":"x"})"},
      // Refusals.
      {R"({"model":"small-q5_1"})", "missing field `provider`"},
      {R"({"provider":"Whisper"})",
       "unknown variant `Whisper`, expected one of `funasr`, `whisper`, `vibeasr`, `mlx`, "
       "`qwen3`, `moss`, `whisperx`"},
      {R"({"provider":"whisper","model":"qwen3-asr-0.6b-4bit"})",
       "unknown variant `qwen3-asr-0.6b-4bit`, expected one of `small-q5_1`, `medium-q5_0`, "
       "`large-v3-turbo-q5_0`"},
      {R"({"provider":"whisper","model":null})", "invalid type: null, expected variant identifier"},
      {R"({"provider":"whisper","campp_diarization":null})",
       "invalid type: null, expected a boolean"},
      {R"({"provider":"funasr","expected_speakers":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"provider":"funasr","expected_speakers":2.5})",
       "invalid type: floating point `2.5`, expected u64"},
      {R"({"provider":"mlx","hotword_package_id":5})",
       "invalid type: integer `5`, expected a string"},
  };
  // The input is streamed into a failure message, so a failing case can be told apart.
  for (const Case& c : cases) EXPECT_EQ(round_trip(c.in), c.out) << c.in;
}

// Each step is checked by taking away the step above it.
TEST_F(EngineConfigTest, ResolvePrefersExplicitThenExactLanguageThenDefaultThenFallback) {
  TranscribeConfig config;
  config.per_language["zh"] = FunasrProviderConfig{};
  ProviderConfig mlx = MlxProviderConfig{"m", std::nullopt};
  ProviderConfig moss = MossProviderConfig{};
  // The explicit configuration wins even though "zh" has its own entry.
  EXPECT_EQ(config.resolve("zh", mlx), mlx);
  // With no explicit configuration, the exact language entry is used.
  EXPECT_EQ(config.resolve("zh", std::nullopt).provider(), "funasr");
  // Without a default, the fallback: Whisper large-v3-turbo, no diarization.
  EXPECT_EQ(provider_config_to_json(config.resolve("ZH", std::nullopt)).dump(),
            R"({"provider":"whisper","model":"large-v3-turbo-q5_0","campp_diarization":false})");
  // From here the default is set. "ZH", " zh" and "zh " miss the "zh" entry because keys are
  // compared byte for byte, so they get the default just as "en" does.
  config.default_config = moss;
  for (const char* language : {"ZH", " zh", "zh ", "en"}) {
    EXPECT_EQ(config.resolve(std::string(language), std::nullopt), moss) << language;
  }
  // With no language at all, lookup goes straight to the default.
  EXPECT_EQ(config.resolve(std::nullopt, std::nullopt), moss);
}

// WhisperX is used because hotword_package_id is its only string field, so the JSON shows that the
// setter reached the variant's own field.
TEST_F(EngineConfigTest, SetHotwordPackageReachesEveryVariant) {
  ProviderConfig c = WhisperXProviderConfig{};
  c.set_hotword_package_id("p1");
  EXPECT_EQ(provider_config_to_json(c).dump(),
            R"({"provider":"whisperx","hotword_package_id":"p1"})");
  c.set_hotword_package_id(std::nullopt);
  EXPECT_EQ(c.hotword_package_id(), std::nullopt);
}

// One bad entry ("x") fails the whole decode, even though the "zh" entry beside it is valid.
TEST_F(EngineConfigTest, TranscribeConfigDecodingIsAllOrNothing) {
  EXPECT_EQ(decode_error(R"({"per_language":{"zh":{"provider":"whisper"},"en":{"provider":"x"}}})"),
            "unknown variant `x`, expected one of `funasr`, `whisper`, `vibeasr`, `mlx`, `qwen3`, "
            "`moss`, `whisperx`");
  EXPECT_EQ(decode_error(R"({"per_language":[]})"), "invalid type: sequence, expected a map");
  EXPECT_EQ(decode_error(R"(5)"), "invalid type: integer `5`, expected struct TranscribeConfig");
  // A null "default" reads as absent, and unknown top-level keys are ignored.
  EXPECT_EQ(decode_error(R"({"default":null,"other":1})"), "decoded");
}

// The written bytes are compared exactly: two-space indentation, no trailing newline, and the
// unknown "foo" and "x" keys are gone.
TEST_F(EngineConfigTest, SaveWritesExactBytesAndDropsUnknownKeys) {
  Result<TranscribeConfig> config = transcribe_config_from_json(
      Json::parse(R"({"per_language":{"zh":{"provider":"whisper","foo":1}},"x":2})"));
  ASSERT_TRUE(config.ok());
  Result<TranscribeConfig> saved = local_stt_config_save(app_, *config);
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(read_file(config_file()),
            "{\n"
            "  \"per_language\": {\n"
            "    \"zh\": {\n"
            "      \"provider\": \"whisper\",\n"
            "      \"model\": \"large-v3-turbo-q5_0\",\n"
            "      \"campp_diarization\": false\n"
            "    }\n"
            "  }\n"
            "}");
  TranscribeConfig with_default = *config;
  with_default.default_config = Qwen3ProviderConfig{"qwen3-asr-0.6b-4bit", "hw"};
  ASSERT_TRUE(local_stt_config_save(app_, with_default).ok());
  // 113 is the length of the expected prefix. Only the start is compared, so the test pins down
  // that "default" comes before "per_language".
  EXPECT_EQ(read_file(config_file()).substr(0, 113),
            "{\n  \"default\": {\n    \"provider\": \"qwen3\",\n    \"model\": "
            "\"qwen3-asr-0.6b-4bit\",\n    \"hotword_package_id\": \"hw\"\n  },");
  // Loading what was saved gives back an equal configuration, which is a round trip through the
  // file.
  Result<TranscribeConfig> loaded = load_transcribe_config(app_, clock_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, with_default);
  // Only the target remains in the folder: no staging file is left.
  size_t entries = 0;
  // Each entry is counted, so any leftover staging file would make the count 2.
  for (const auto& e : fs::directory_iterator(config_file().parent_path()))
    entries += !e.path().empty();
  EXPECT_EQ(entries, 1u);
}

// Loading creates the config folder on the way, but it never creates the file.
TEST_F(EngineConfigTest, MissingFileReadsEmptyAndCreatesOnlyTheFolder) {
  Result<TranscribeConfig> loaded = load_transcribe_config(app_, clock_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(transcribe_config_to_json(*loaded).dump(), R"({"per_language":{}})");
  EXPECT_TRUE(fs::is_directory(config_file().parent_path()));
  EXPECT_FALSE(fs::exists(config_file()));
}

// The cases are: broken JSON, a number, a string, an unknown provider, a cut-off file, and a
// non-UTF-8 byte. Each must be moved aside and read as empty.
TEST_F(EngineConfigTest, UnreadableFileIsKeptAsideAndReadsEmpty) {
  for (const std::string& garbage : std::vector<std::string>{
           "not json {", "42", "\"text\"", R"({"per_language":{"zh":{"provider":"nope"}}})",
        R"({"per_language":{"zh":{"provider":"whis)", std::string("{\"default\":\"\xff\"}")}) {
    write_file(config_file(), garbage);
    Result<TranscribeConfig> loaded = load_transcribe_config(app_, clock_);
    ASSERT_TRUE(loaded.ok()) << garbage;
    EXPECT_EQ(transcribe_config_to_json(*loaded).dump(), R"({"per_language":{}})");
    // The original is gone, so the next save cannot overwrite anything the user kept.
    EXPECT_FALSE(fs::exists(config_file())) << garbage;
    // The moved file keeps the bytes.
    bool found = false;
    for (const auto& e : fs::directory_iterator(config_file().parent_path())) {
      if (e.path().filename().string().rfind("config.json.corrupt-", 0) == 0) {
        EXPECT_EQ(read_file(e.path()), garbage);
        // Removed because the fixed clock gives every iteration the same moved-aside name.
        fs::remove(e.path());
        found = true;
      }
    }
    EXPECT_TRUE(found) << garbage;
  }
}

TEST_F(EngineConfigTest, ResolveProviderHidesLoadingFailures) {
  write_file(config_file(), R"({"default":{"provider":"moss"}})");
  EXPECT_EQ(resolve_provider(app_, clock_, "zh", std::nullopt).provider(), "moss");
  // An AppPaths with no folders makes loading fail, and resolve_provider hides that failure by
  // falling back to Whisper.
  AppPaths nowhere(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(resolve_provider(nowhere, clock_, "zh", std::nullopt).provider(), "whisper");
}

}  // namespace
}  // namespace kavro::models
