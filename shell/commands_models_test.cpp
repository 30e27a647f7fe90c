// shell/commands_models_test.cpp
// The speech-model commands called through the dispatcher as the page calls
// them: argument decoding, answers, and the shared model-download flag.
#include "shell/commands_models.h"

#include <gtest/gtest.h>

#include "shell/dispatcher_test_fixture.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::write_file;

class ModelCommandsTest : public DispatcherTest {
 protected:
  ModelCommandsTest() { EXPECT_TRUE(install_model_bodies(table_).ok()); }
  fs::path data() const { return temp_.path() / "data"; }
};

TEST_F(ModelCommandsTest, ConfigSaveDecodesFillsDefaultsAndGetReadsItBack) {
  Result<Json> empty = call("local_stt_config_get", Json::object());
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->dump(), R"({"per_language":{}})");

  Result<Json> saved = call(
      "local_stt_config_save",
      Json::parse(R"({"config":{"per_language":{"zh":{"provider":"whisper","foo":1}}}})"));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(saved->dump(),
            R"({"per_language":{"zh":{"campp_diarization":false,"model":"large-v3-turbo-q5_0","provider":"whisper"}}})");
  EXPECT_EQ(*call("local_stt_config_get", Json::object()), *saved);

  Result<Json> refused = call("local_stt_config_save",
                              Json::parse(R"({"config":{"per_language":{"zh":{"provider":"y"}}}})"));
  EXPECT_EQ(refused.error(),
            "invalid args `config` for command `local_stt_config_save`: unknown variant `y`, "
            "expected one of `funasr`, `whisper`, `vibeasr`, `mlx`, `qwen3`, `moss`, `whisperx`");
  // The refused call wrote nothing.
  EXPECT_EQ(*call("local_stt_config_get", Json::object()), *saved);
}

TEST_F(ModelCommandsTest, HotwordPackagesRoundTrip) {
  const Json pkg = Json::parse(R"({"id":"p1","name":"n","enabled":true,"terms":[]})");
  Result<Json> saved = call("local_transcription_save_hotword_package", Json{{"pkg", pkg}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, pkg);
  EXPECT_EQ(call("local_transcription_save_hotword_package", Json{{"pkg", nullptr}}).error(),
            "Record id is required");
  EXPECT_EQ(*call("local_transcription_list_hotword_packages", Json::object()), Json::array({pkg}));
  EXPECT_EQ(*call("local_transcription_delete_hotword_package", Json{{"id", "p1"}}), Json());
  EXPECT_EQ(*call("local_transcription_delete_hotword_package", Json{{"id", "p1"}}), Json());
  EXPECT_EQ(*call("local_transcription_list_hotword_packages", Json::object()), Json::array());
}

TEST_F(ModelCommandsTest, StatusAndDeleteShareTheDownloadFlag) {
  Result<Json> status = call("local_stt_model_status", Json::object());
  ASSERT_TRUE(status.ok()) << status.error();
  EXPECT_EQ((*status)["models"].size(), 11u);

  const fs::path file = data() / "local-asr-models" / "whisper" / "small-q5_1" / "ggml-small-q5_1.bin";
  write_file(file, "w");
  ASSERT_TRUE(states_.app_state().try_begin_model_download());
  Result<OrderedJson> refused =
      call_waiting("local_stt_delete_model", Json{{"provider", "whisper"}, {"modelId", "small-q5_1"}})
          .answer;
  EXPECT_EQ(refused.error(), "Cannot delete while a model is downloading");
  EXPECT_TRUE(fs::exists(file));
  states_.app_state().end_model_download();
  Result<OrderedJson> deleted =
      call_waiting("local_stt_delete_model", Json{{"provider", "whisper"}, {"modelId", "small-q5_1"}})
          .answer;
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(states_.app_state().model_download_running());
}

}  // namespace
}  // namespace kavro::shell
