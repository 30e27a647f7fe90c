// transcription/engines/engine_choice_test.cpp
#include "transcription/engines/engine_choice.h"

#include <gtest/gtest.h>

#include "transcription/engines/engine_table.h"
#include "transcription/engines/engine_test_fixture.h"
#include "testing/fake_clock.h"

namespace kavro::stt::test {
namespace {

// Settings are compared as JSON. The dump and parse turn the library's JSON output into the Json
// type that EXPECT_EQ compares against the case's text.
Json settings_json(const models::ProviderConfig& config) {
  return Json::parse(models::provider_config_to_json(config).dump());
}

// What runs for a recording without its own settings, by what the
// settings file says and which models are downloaded. The runtime is complete
// throughout, so a downloaded Whisper model is installed.
TEST(EngineChoice, AnInstalledModelStandsInForAMissingOne) {
  // Each case gives the settings file's default (none means no file is written), the models placed
  // on disk, and the full settings expected to run.
  struct Case {
    const char* name;
    std::optional<std::string> configured;  // the settings file's "default"
    std::vector<std::pair<std::string, std::string>> installed;
    std::string runs;  // the settings that run, as JSON
  };
  // Engine id and catalogue id pairs, in the form install_model and the catalogue use.
  const std::pair<std::string, std::string> small{"whisper", "small-q5_1"};
  const std::pair<std::string, std::string> medium{"whisper", "medium-q5_0"};
  const std::pair<std::string, std::string> large{"whisper", "large-v3-turbo-q5_0"};
  const std::pair<std::string, std::string> funasr{"funasr", "funasr-paraformer"};
  const std::pair<std::string, std::string> qwen3{"qwen3", "qwen3-asr-0.6b-4bit"};
  // In the fourth case funasr is also installed, but medium-q5_0 belongs to the configured engine
  // and wins, keeping diarization, three speakers and the hotword package. In the fifth case only
  // funasr is there, so funasr runs with the hotword package alone. In the last case qwen3 cannot
  // run here, so the default whisper settings come back unchanged.
  const Case cases[] = {
      {"nothing installed: the default as configured", std::nullopt, {},
       R"({"provider":"whisper","model":"large-v3-turbo-q5_0","campp_diarization":false})"},
      {"no settings, only small", std::nullopt, {small},
       R"({"provider":"whisper","model":"small-q5_1","campp_diarization":false})"},
      {"the configured model when it is there", R"({"provider":"whisper","model":"medium-q5_0"})",
       {small, medium}, R"({"provider":"whisper","model":"medium-q5_0","campp_diarization":false})"},
      {"the configured engine's model first, keeping its options",
       R"({"provider":"whisper","model":"large-v3-turbo-q5_0","campp_diarization":true,
           "expected_speakers":3,"hotword_package_id":"team"})",
       {funasr, medium},
       R"({"provider":"whisper","model":"medium-q5_0","campp_diarization":true,
           "expected_speakers":3,"hotword_package_id":"team"})"},
      {"another engine when the configured one has none",
       R"({"provider":"whisper","model":"large-v3-turbo-q5_0","hotword_package_id":"team"})",
       {funasr}, R"({"provider":"funasr","hotword_package_id":"team"})"},
      {"from another engine to whisper", R"({"provider":"funasr"})", {small},
       R"({"provider":"whisper","model":"small-q5_1","campp_diarization":false})"},
      {"a model that cannot run here does not stand in", std::nullopt, {qwen3},
       R"({"provider":"whisper","model":"large-v3-turbo-q5_0","campp_diarization":false})"},
  };
  const kavro::testing::FakeClock clock;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh environment for each case, so models and settings files from one case do not leak
    // into the next.
    SttTestEnv env;
    // Without the runtime, a downloaded whisper model would not count as installed.
    env.install_runtime();
    for (const auto& [engine, id] : c.installed) {
      std::vector<std::string> files;
      // A whisper model needs its ggml-<id>.bin file. Other engines get an empty list, and
      // install_model then writes the ".ready" marker instead.
      if (engine == "whisper") files = {"ggml-" + id + ".bin"};
      env.install_model(engine, id, files);
    }
    if (c.configured) {
      models::TranscribeConfig config;
      config.default_config = *models::provider_config_from_json(Json::parse(*c.configured));
      // configured_engine reads this saved file through resolve_provider, so the case's default is
      // what it starts from.
      ASSERT_TRUE(models::local_stt_config_save(env.app(), config).ok());
    }
    // No language is given, so only the default settings apply.
    const models::ProviderConfig runs = configured_engine(env.context(), clock, std::nullopt);
    EXPECT_EQ(settings_json(runs), Json::parse(c.runs));
  }
}

}  // namespace
}  // namespace kavro::stt::test
