// shell/local_stt_test_support.h
// Test helpers for local transcription in the real kavro-desk: a speech
// runtime in its data folder (a whisper, the fake vibeasr sidecar, the
// machine's ffmpeg and ffprobe) with the small Whisper model saved as the
// default engine. Test code only; needs KAVRO_FAKE_STT_SIDECAR.
#pragma once

#include <filesystem>
#include <optional>

#include "base/app_paths.h"
#include "models/engine_config.h"
#include "shell/desktop_app_test_fixture.h"
#include "store/stt_lookup.h"
#include "testing/require_tools.h"
#include "testing/temp_dir.h"

namespace kavro::shell::test {

// Installs the runtime and the model under `data` (kavro-desk's data folder)
// and answers the runtime folder (nothing when the settings could not be
// saved). `whisper` is linked in as the whisper program; without one the
// caller puts its own there. `speakers` turns on the separation of speakers
// (CAM++).
inline std::optional<std::filesystem::path> install_local_stt(
    const std::filesystem::path& data, const std::optional<std::filesystem::path>& whisper,
    bool speakers = false) {
  namespace fs = std::filesystem;
  const AppPaths app(data, std::nullopt, std::nullopt);
  const fs::path runtime = *stt::runtime_dir(app, stt::runtime_version_key());
  fs::create_directories(runtime);
  if (whisper) fs::create_symlink(*whisper, runtime / "whisper");
  fs::create_symlink(KAVRO_FAKE_STT_SIDECAR, runtime / "vibeasr");  // a complete runtime
  for (const char* name : {"ffmpeg", "ffprobe"}) {
    fs::create_symlink(*testing::find_program(name), runtime / name);
  }
  testing::write_file(data / "local-asr-models" / "whisper" / "small-q5_1" / "ggml-small-q5_1.bin",
                      "m");
  models::TranscribeConfig config;
  config.default_config = models::WhisperProviderConfig{.model = models::WhisperModel::kSmallQ5_1,
                                                        .campp_diarization = speakers};
  if (!models::local_stt_config_save(app, config).ok()) return std::nullopt;
  return runtime;
}

// A desk's private environment (private_env) whose data folder holds the
// runtime and model above.
struct LocalSttHome {
  Env env;
  std::filesystem::path data;
  std::filesystem::path runtime;
};

inline std::optional<LocalSttHome> local_stt_home(
    const testing::TempDir& dir, const std::optional<std::filesystem::path>& whisper,
    bool speakers = false) {
  LocalSttHome home{private_env(dir), {}, {}};
  home.data = std::filesystem::path(*home.env["XDG_DATA_HOME"]) / "com.kavro.tolvimark";
  const std::optional<std::filesystem::path> runtime =
      install_local_stt(home.data, whisper, speakers);
  if (!runtime) return std::nullopt;
  home.runtime = *runtime;
  return home;
}

}  // namespace kavro::shell::test
