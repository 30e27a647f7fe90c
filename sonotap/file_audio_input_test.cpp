// sonotap/file_audio_input_test.cpp
// The file input's conversion to 48 kHz (mono for the microphone, stereo for
// system audio) and its real-time delivery: contiguous stamps shared by both
// sources, the file's samples, then silence.
#include "sonotap/file_audio_input.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>

#include "sonotap/sonotap_test_support.h"

namespace kavro::sonotap {
namespace {

using namespace test;

float peak(const std::vector<float>& v) {
  float p = 0;
  for (float x : v) p = std::max(p, std::fabs(x));
  return p;
}

TEST(FileAudioInputTest, ConvertsAnyRateAndLayout) {
  testing::TempDir dir;
  write_wav(dir / "stereo16k.wav", 16000, 2, tone(400, 0.5f, 1.0, 16000, 2));
  write_wav(dir / "mono48k.wav", 48000, 1, tone(400, 0.25f, 0.5));

  auto mono = load_wav_as_48k(dir / "stereo16k.wav", 1);
  ASSERT_TRUE(mono.ok()) << mono.error();
  EXPECT_NEAR(static_cast<double>(mono->size()), 48000.0, 10.0);
  EXPECT_NEAR(peak(*mono), 0.5, 0.02);

  auto stereo = load_wav_as_48k(dir / "mono48k.wav", 2);
  ASSERT_TRUE(stereo.ok()) << stereo.error();
  ASSERT_EQ(stereo->size(), 48000u);
  for (size_t i = 0; i < stereo->size(); i += 2) ASSERT_EQ((*stereo)[i], (*stereo)[i + 1]);

  testing::write_file(dir / "bad.wav", "RIFF....WAVEjunk");
  auto bad = load_wav_as_48k(dir / "bad.wav", 1);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error(), "cannot use " + (dir / "bad.wav").string() +
                             " as audio: not a readable 16-bit PCM WAV file with samples");
}

TEST(FileAudioInputTest, DeliversBothSourcesOnOneCountThenSilence) {
  testing::TempDir dir;
  write_wav(dir / "mic.wav", 48000, 1, tone(400, 0.5f, 0.05));  // 5 buffers
  auto input = make_file_audio_input(dir / "mic.wav", std::nullopt);
  std::mutex mu;
  std::vector<std::tuple<AudioSource, double, float, size_t>> buffers;
  AudioInputCallbacks callbacks;
  callbacks.on_audio = [&](AudioSource s, double t, std::span<const float> samples) {
    float p = 0;
    for (float x : samples) p = std::max(p, std::fabs(x));
    std::lock_guard lock(mu);
    buffers.emplace_back(s, t, p, samples.size());
  };
  callbacks.on_unexpected_stop = [](const std::string&) {};
  ASSERT_TRUE(input->start({.microphone = true, .system_audio = true}, callbacks).ok());
  for (int i = 0; i < 1000; ++i) {
    {
      std::lock_guard lock(mu);
      if (buffers.size() >= 20) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  input->stop();
  ASSERT_GE(buffers.size(), 20u);
  for (size_t i = 0; i + 1 < 20; i += 2) {
    const auto& [mic_source, mic_t, mic_peak, mic_size] = buffers[i];
    const auto& [sys_source, sys_t, sys_peak, sys_size] = buffers[i + 1];
    EXPECT_EQ(mic_source, AudioSource::kMicrophone);
    EXPECT_EQ(sys_source, AudioSource::kSystem);
    EXPECT_EQ(mic_size, 480u);
    EXPECT_EQ(sys_size, 960u);
    EXPECT_EQ(mic_t, sys_t);  // both sources at the same instant
    if (i > 0) {
      EXPECT_EQ(std::llround(mic_t * 48000) - std::llround(std::get<1>(buffers[i - 2]) * 48000),
                480);
    }
    EXPECT_EQ(sys_peak, 0.0f);                       // no system file: silence
    EXPECT_EQ(mic_peak > 0.4f, i / 2 < 5) << i / 2;  // the file, then silence
  }
  EXPECT_EQ(input->default_microphone(), file_input_microphone());
  EXPECT_EQ(input->find_microphone("sonotap-file-microphone"), file_input_microphone());
  EXPECT_EQ(input->find_microphone("other"), std::nullopt);
}

}  // namespace
}  // namespace kavro::sonotap
