// shell/commands_models_test.cpp
// The speech-model commands called through the dispatcher as the page calls
// them: argument decoding, answers, and the shared model-download flag.
#include "shell/commands_models.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <optional>

#include "base/hashing.h"
#include "base/process.h"
#include "shell/commands_audio.h"
#include "shell/dispatcher_test_fixture.h"
#include "store/stt_lookup.h"
#include "testing/http_server.h"
#include "testing/require_tools.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::write_file;

// Fixture that installs the model bodies and the audio bodies into the dispatcher fixture's table,
// so each test reaches them only through `call` or `call_waiting`, the way the page's requests
// arrive.
class ModelCommandsTest : public DispatcherTest {
 protected:
  ModelCommandsTest() {
    // Both installs share the fixture's clock. The audio bodies are needed because
    // `audio_editor_ensure_runtime`, tested below, lives there.
    EXPECT_TRUE(install_model_bodies(table_, clock_).ok());
    EXPECT_TRUE(install_audio_bodies(table_, services_.audio_editor, clock_).ok());
  }
  // Folder under the fixture's temp dir where the commands keep installed models; the delete test
  // plants a model file beneath it.
  fs::path data() const { return temp_.path() / "data"; }
};

// The save answer shows the decoding: the unknown key "foo" is dropped and the missing fields are
// filled, so "zh" with only a provider comes back with `campp_diarization` false and model
// large-v3-turbo-q5_0. The dump lists keys alphabetically.
TEST_F(ModelCommandsTest, ConfigSaveDecodesFillsDefaultsAndGetReadsItBack) {
  Result<Json> empty = call("local_stt_config_get", Json::object());
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_EQ(empty->dump(), R"({"per_language":{}})");

  Result<Json> saved =
      call("local_stt_config_save",
           Json::parse(R"({"config":{"per_language":{"zh":{"provider":"whisper","foo":1}}}})"));
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(
      saved->dump(),
      R"({"per_language":{"zh":{"campp_diarization":false,"model":"large-v3-turbo-q5_0","provider":"whisper"}}})");
  // Get returns exactly what the save answered, so the stored form is the filled form, not the raw
  // argument.
  EXPECT_EQ(*call("local_stt_config_get", Json::object()), *saved);

  // An unknown provider fails while decoding `config`, and the error names every accepted variant.
  Result<Json> refused =
      call("local_stt_config_save",
           Json::parse(R"({"config":{"per_language":{"zh":{"provider":"y"}}}})"));
  EXPECT_EQ(refused.error(),
            "invalid args `config` for command `local_stt_config_save`: unknown variant `y`, "
            "expected one of `funasr`, `whisper`, `vibeasr`, `mlx`, `qwen3`, `moss`, `whisperx`");
  // The refused call wrote nothing.
  EXPECT_EQ(*call("local_stt_config_get", Json::object()), *saved);
}

// Save echoes the package; a null package is refused; list shows the saved one; delete empties the
// list.
TEST_F(ModelCommandsTest, HotwordPackagesRoundTrip) {
  const Json pkg = Json::parse(R"({"id":"p1","name":"n","enabled":true,"terms":[]})");
  Result<Json> saved = call("local_transcription_save_hotword_package", Json{{"pkg", pkg}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, pkg);
  // A null `pkg` has no id, so the save is refused before anything is stored.
  EXPECT_EQ(call("local_transcription_save_hotword_package", Json{{"pkg", nullptr}}).error(),
            "Record id is required");
  EXPECT_EQ(*call("local_transcription_list_hotword_packages", Json::object()), Json::array({pkg}));
  EXPECT_EQ(*call("local_transcription_delete_hotword_package", Json{{"id", "p1"}}), Json());
  // The second delete of the same id also answers null: deleting a missing package is not an
  // error.
  EXPECT_EQ(*call("local_transcription_delete_hotword_package", Json{{"id", "p1"}}), Json());
  EXPECT_EQ(*call("local_transcription_list_hotword_packages", Json::object()), Json::array());
}

// Delete and download share one flag in the application state; while it is held, delete refuses
// and leaves the file on disk.
TEST_F(ModelCommandsTest, StatusAndDeleteShareTheDownloadFlag) {
  Result<Json> status = call("local_stt_model_status", Json::object());
  ASSERT_TRUE(status.ok()) << status.error();
  // The status lists 11 models even with none installed.
  EXPECT_EQ((*status)["models"].size(), 11u);

  const fs::path file =
      data() / "local-asr-models" / "whisper" / "small-q5_1" / "ggml-small-q5_1.bin";
  write_file(file, "w");
  // Taking the flag here makes the delete see a download in progress.
  ASSERT_TRUE(states_.app_state().try_begin_model_download());
  Result<OrderedJson> refused =
      call_waiting("local_stt_delete_model",
                   Json{{"provider", "whisper"}, {"modelId", "small-q5_1"}})
          .answer;
  EXPECT_EQ(refused.error(), "Cannot delete while a model is downloading");
  EXPECT_TRUE(fs::exists(file));
  // Once the flag is released, the same request succeeds. The delete itself does not leave the
  // flag set.
  states_.app_state().end_model_download();
  Result<OrderedJson> deleted =
      call_waiting("local_stt_delete_model",
                   Json{{"provider", "whisper"}, {"modelId", "small-q5_1"}})
          .answer;
  ASSERT_TRUE(deleted.ok()) << deleted.error();
  EXPECT_FALSE(fs::exists(file));
  EXPECT_FALSE(states_.app_state().model_download_running());
}

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  // Only the first `set` of a name records its prior value, so setting a name twice in one test
  // still restores the value from before the test. A variable that was unset is recorded as
  // nullopt.
  void set(const std::string& name, const std::string& value) {
    if (!old_.count(name)) {
      const char* v = std::getenv(name.c_str());
      old_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    ::setenv(name.c_str(), value.c_str(), 1);
  }
  // Restores each name once. Names that were unset before the test are removed again rather than
  // set to an empty string.
  ~ScopedEnv() {
    for (const auto& [name, value] : old_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
  }

 private:
  // Name to value before this test's first `set`; nullopt means the variable did not exist.
  std::map<std::string, std::optional<std::string>> old_;
};

// Downloads through the commands, with every outside address (the model
// sources, the runtime's sources and the region probe) on a loopback server
// and a search path that holds tar, gzip and curl but no ffmpeg.
class ModelDownloadCommandsTest : public ModelCommandsTest {
 protected:
  // Skips without tar, gzip or curl. The new search path links only those three, so no ffmpeg is
  // found on it. Every source gets a route whose bytes match the digests file, so verification
  // passes.
  void SetUp() override {
    KAVRO_REQUIRE_PROGRAMS("tar", "gzip", "curl");
    auto server = kavro::testing::HttpServer::start();
    ASSERT_TRUE(server.ok());
    server_ = std::move(server).value();
    const fs::path bin = temp_.path() / "bin";
    fs::create_directories(bin);
    for (const char* tool : {"tar", "gzip", "curl"}) {
      fs::create_symlink(*kavro::testing::find_program(tool), bin / tool);
    }
    // The probe answers country CN; the download test expects that region's source order.
    server_->route("/geo", kavro::testing::CannedResponse{.body = R"({"country":"CN"})"});
    std::string archive = make_runtime_archive();
    server_->route(runtime_source(), kavro::testing::CannedResponse{.body = archive});
    server_->route("/hub/wexholm/whisper.cpp/resolve/main/ggml-small-q5_1.bin",
                   kavro::testing::CannedResponse{.body = "weights"});
    // Digests are computed from the exact bytes served. Keys are the model's relative path and
    // "runtime/<version key>/<platform dir>".
    Json digests = {{"whisper/small-q5_1/ggml-small-q5_1.bin", sha256_hex("weights")},
                    {"runtime/" + stt::runtime_version_key() + "/" + runtime_platform_dir(),
                     sha256_hex(archive)}};
    write_file(temp_.path() / "digests.json", digests.dump());
    // PATH is replaced only after the archive is built, although `bin` also holds tar.
    env_.set("PATH", bin.string());
    env_.set("KAVRO_STT_DIGESTS_FILE", (temp_.path() / "digests.json").string());
    env_.set("KAVRO_MODEL_HUB_URL", server_->url("/hub/"));
    env_.set("KAVRO_MODEL_MIRROR_URL", server_->url("/mirror/"));
    env_.set("KAVRO_MODEL_ALT_HUB_URL", server_->url("/alt"));
    env_.set("KAVRO_UPDATE_BASE_URL", server_->url("/upd"));
    env_.set("KAVRO_STT_CODE_HOST_URL", server_->url("/gh/"));
    // Two proxy prefixes, joined by a comma.
    env_.set("KAVRO_STT_DOWNLOAD_PROXY_URLS", server_->url("/p1/") + "," + server_->url("/p2/"));
    env_.set("KAVRO_REGION_PROBE_PRIMARY_URL", server_->url("/geo"));
    env_.set("KAVRO_REGION_PROBE_SECONDARY_URL", server_->url("/geo"));
  }

  // Address of the runtime archive under the update base, built from the same version key and
  // platform directory as its digest key.
  std::string runtime_source() const {
    return "/upd/updates/" + stt::runtime_version_key() + "/kavro-stt-runtime-" +
           runtime_platform_dir() + ".tar.gz";
  }
  // Packs one stub shell script per required runtime name at the archive's root (via -C) and
  // returns the archive's bytes.
  std::string make_runtime_archive() {
    const fs::path folder = temp_.path() / "programs";
    ProcessOptions tar;
    tar.argv = {"tar", "czf", (temp_.path() / "runtime.tar.gz").string(), "-C", folder.string()};
    for (const std::string& name : stt::required_runtime_names()) {
      write_file(folder / name, "#!/bin/sh\n");
      tar.argv.push_back(name);
    }
    Result<ProcessOutput> out = run_process(tar);
    EXPECT_TRUE(out.ok() && out->status.success());
    return read_file(temp_.path() / "runtime.tar.gz");
  }
  // Phases of the "stt-download-progress" events for `provider`, in the order they were emitted.
  std::vector<std::string> phases_of(const std::string& provider) const {
    std::vector<std::string> out;
    for (const auto& [name, payload] : app_.emitted()) {
      if (name == "stt-download-progress" && payload["provider"] == provider) {
        out.push_back(payload["phase"]);
      }
    }
    return out;
  }

  ScopedEnv env_;
  std::unique_ptr<kavro::testing::HttpServer> server_;
};

// With no runtime present, the download first installs the runtime and then fetches the model.
TEST_F(ModelDownloadCommandsTest, DownloadInstallsRuntimeAndModelFromTheRegionsSources) {
  Result<OrderedJson> status =
      call_waiting("local_stt_download_model",
                   Json{{"provider", "whisper"}, {"modelId", "small-q5_1"}})
          .answer;
  ASSERT_TRUE(status.ok()) << status.error();
  // The answer is the refreshed status; the test expects entry 4 to be the model just fetched, now
  // installed.
  EXPECT_EQ((*status)["models"][4]["status"], "installed");
  EXPECT_FALSE(states_.app_state().model_download_running());
  std::vector<std::string> model_gets;
  for (const auto& r : server_->requests()) {
    if (r.method == "GET" && r.path.find("ggml-small") != std::string::npos) {
      // Keeps only the first path segment, e.g. "/mirror/x/ggml-small-q5_1.bin" becomes "/mirror",
      // because the second slash is searched from index 1.
      model_gets.push_back(r.path.substr(0, r.path.find('/', 1)));
    }
  }
  // Region "cn": the other vendor's hub, the mirror, then the hub.
  EXPECT_EQ(model_gets, (std::vector<std::string>{"/alt", "/mirror", "/hub"}));
  // Runtime phases come first because the runtime was missing; "done" is the last event.
  std::vector<std::string> phases = phases_of("whisper");
  ASSERT_FALSE(phases.empty());
  EXPECT_EQ(phases.front(), "runtime_downloading");
  EXPECT_EQ(phases.back(), "done");
}

// The editor's install reports under provider "editor". ffmpeg is reported available even though
// the search path holds no ffmpeg, because the runtime install supplies it.
TEST_F(ModelDownloadCommandsTest, AudioEditorInstallsTheRuntime) {
  Result<OrderedJson> answer = call_waiting("audio_editor_ensure_runtime", Json::object()).answer;
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer->dump(), R"({"ffmpegAvailable":true})");
  // Two downloading events, then verifying, then installing.
  EXPECT_EQ(phases_of("editor"),
            (std::vector<std::string>{"runtime_downloading", "runtime_downloading",
                                      "runtime_verifying", "runtime_installing"}));
}

}  // namespace
}  // namespace kavro::shell
