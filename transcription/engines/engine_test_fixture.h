// transcription/engines/engine_test_fixture.h
// Test helpers for the engines and jobs: a private application folder with
// a complete offline runtime made of the fake speech sidecar (as whisper and
// vibeasr) and the machine's real ffmpeg and ffprobe, installed model files,
// the fake's behaviour files and traces, and sine-tone WAV files.
// Test code only.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/app_paths.h"
#include "base/process.h"
#include "models/model_sources.h"
#include "store/stt_lookup.h"
#include "testing/require_tools.h"
#include "testing/temp_dir.h"
#include "transcription/engines/batch_adapter.h"

namespace kavro::stt::test {

namespace fs = std::filesystem;

class SttTestEnv {
 public:
  SttTestEnv() {
    runtime_ = *stt::runtime_dir(app_, stt::runtime_version_key());
    fs::create_directories(runtime_);
  }

  const AppPaths& app() const { return app_; }
  const fs::path& root() const { return dir_.path(); }
  const fs::path& runtime() const { return runtime_; }

  // whisper and vibeasr as the fake; ffmpeg and ffprobe as the real ones.
  void install_runtime() {
    for (const char* name : {"whisper", "vibeasr"}) {
      fs::create_symlink(KAVRO_FAKE_STT_SIDECAR, runtime_ / name);
    }
    for (const char* name : {"ffmpeg", "ffprobe"}) {
      std::optional<fs::path> real = kavro::testing::find_program(name);
      ASSERT_TRUE(real) << name;
      fs::create_symlink(*real, runtime_ / name);
    }
  }

  // Model files of a catalogue row (non-empty stand-ins), or its ".ready".
  fs::path install_model(const std::string& engine, const std::string& id,
                         const std::vector<std::string>& files) {
    fs::path folder = app_data() / "local-asr-models" / engine;
    if (engine != "funasr") folder /= id;
    fs::create_directories(folder);
    for (const std::string& f : files) kavro::testing::write_file(folder / f, "model");
    if (files.empty()) kavro::testing::write_file(folder / ".ready", "");
    return folder;
  }

  fs::path app_data() const { return dir_.path() / "data"; }

  // A behaviour file of the fake `name` ("whisper", "vibeasr").
  void set(const std::string& name, const std::string& key, const std::string& text) {
    kavro::testing::write_file(runtime_ / (name + "." + key), text);
  }
  void clear(const std::string& name, const std::string& key) {
    std::error_code ec;
    fs::remove(runtime_ / (name + "." + key), ec);
  }
  std::string trace(const std::string& name, const std::string& key) const {
    return kavro::testing::read_file(runtime_ / (name + "." + key));
  }
  std::vector<std::string> argv(const std::string& name) const {
    return split_nul(trace(name, "argv"));
  }
  static std::vector<std::string> split_nul(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    for (size_t i = 0; i < text.size(); ++i) {
      if (text[i] == '\0') {
        out.push_back(text.substr(start, i - start));
        start = i + 1;
      }
    }
    return out;
  }

  // A 440 Hz sine tone as a 16-bit PCM WAV (what ffmpeg's sine source
  // writes), made here: an ffmpeg run per fixture took most of a test's time
  // on a loaded machine.
  fs::path make_wav(const std::string& name, double seconds, int channels = 2, int rate = 44100) {
    const fs::path out = dir_.path() / name;
    fs::create_directories(out.parent_path());
    const auto frames = static_cast<uint32_t>(seconds * rate);
    const uint32_t data_bytes = frames * static_cast<uint32_t>(channels) * 2;
    std::string wav;
    const auto u32 = [&wav](uint32_t v) {
      for (int i = 0; i < 4; ++i) wav += static_cast<char>((v >> (8 * i)) & 0xff);
    };
    const auto u16 = [&wav](uint32_t v) {
      wav += static_cast<char>(v & 0xff);
      wav += static_cast<char>((v >> 8) & 0xff);
    };
    wav += "RIFF";
    u32(36 + data_bytes);
    wav += "WAVEfmt ";
    u32(16);
    u16(1);  // PCM
    u16(static_cast<uint32_t>(channels));
    u32(static_cast<uint32_t>(rate));
    u32(static_cast<uint32_t>(rate * channels * 2));
    u16(static_cast<uint32_t>(channels * 2));
    u16(16);
    wav += "data";
    u32(data_bytes);
    for (uint32_t f = 0; f < frames; ++f) {
      const double x = std::sin(2 * M_PI * 440.0 * f / rate) / 8;  // ffmpeg's amplitude
      const auto sample = static_cast<uint16_t>(static_cast<int16_t>(std::lround(x * 32767)));
      for (int c = 0; c < channels; ++c) u16(sample);
    }
    std::ofstream(out, std::ios::binary) << wav;
    return out;
  }

  SttContext context() const {
    SttContext ctx;
    ctx.app = app_;
    ctx.sources = models::ModelSources{};
    ctx.net_region = [] { return std::string("global"); };
    return ctx;
  }

 private:
  kavro::testing::TempDir dir_;
  AppPaths app_ = AppPaths::under(dir_.path());
  fs::path runtime_;
};

// Waits (bounded) until a file exists, e.g. a fake's pid trace.
inline bool poll_file(const fs::path& path) {
  for (int i = 0; i < 3000 && !fs::exists(path); ++i) ::usleep(10 * 1000);
  return fs::exists(path);
}

// The permission bits of a path.
inline unsigned mode_of(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace kavro::stt::test
