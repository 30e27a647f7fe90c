// sonotap/sonotap_test_support.h
// Helpers for sonotap's process tests: the binary's path, WAV fixtures, WAV
// header checks, and a capture run with the file input against a socket
// listener in a fresh folder. Test-only; used by one test thread at a time.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "sonotap/core/wav_writer.h"
#include "testing/socket_listener.h"
#include "testing/sonotap_process.h"
#include "testing/temp_dir.h"

namespace kavro::sonotap::test {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

inline std::string sonotap_binary() { return KAVRO_BINARY_DIR "/sonotap/sonotap"; }

// Generous bounds for waits on a loaded machine; nothing asserts on them.
inline constexpr std::chrono::milliseconds kEventWait = 30s;
inline constexpr std::chrono::milliseconds kExitWait = 30s;

// Writes interleaved float samples as a 16-bit WAV file.
inline void write_wav(const fs::path& path, uint32_t rate, uint16_t channels,
                      const std::vector<float>& samples) {
  auto writer = WavWriter::create(path, rate, channels);
  ASSERT_TRUE(writer.ok()) << writer.error();
  std::vector<int16_t> pcm(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    const float v = std::max(-1.0f, std::min(1.0f, samples[i]));
    pcm[i] = static_cast<int16_t>(std::lround(v * 32767.0f));
  }
  ASSERT_TRUE((*writer)->write_contiguous(pcm).ok());
  ASSERT_TRUE((*writer)->close().ok());
}

// A sine of `seconds` at `rate` with `channels` equal channels.
inline std::vector<float> tone(double frequency, float amplitude, double seconds, int rate = 48000,
                               int channels = 1) {
  const auto frames = static_cast<size_t>(seconds * rate);
  std::vector<float> v(frames * static_cast<size_t>(channels));
  for (size_t f = 0; f < frames; ++f) {
    const auto x = static_cast<float>(amplitude * std::sin(2 * M_PI * frequency * f / rate));
    for (int c = 0; c < channels; ++c) v[f * static_cast<size_t>(channels) + c] = x;
  }
  return v;
}

struct WavFacts {
  bool header_valid = false;  // RIFF/WAVE/fmt/data with sizes that match the file
  uint32_t rate = 0;
  uint16_t channels = 0;
  uint64_t frames = 0;
  uint64_t file_bytes = 0;
};

inline WavFacts inspect_wav(const fs::path& path) {
  WavFacts facts;
  const std::string bytes = testing::read_file(path);
  facts.file_bytes = bytes.size();
  if (bytes.size() < 44) return facts;
  auto u32 = [&](size_t at) {
    uint32_t v;
    std::memcpy(&v, bytes.data() + at, 4);
    return v;
  };
  auto u16 = [&](size_t at) {
    uint16_t v;
    std::memcpy(&v, bytes.data() + at, 2);
    return v;
  };
  facts.rate = u32(24);
  facts.channels = u16(22);
  const uint32_t data = u32(40);
  facts.frames = facts.channels ? data / (2u * facts.channels) : 0;
  facts.header_valid = bytes.compare(0, 4, "RIFF") == 0 && bytes.compare(8, 4, "WAVE") == 0 &&
                       bytes.compare(12, 4, "fmt ") == 0 && bytes.compare(36, 4, "data") == 0 &&
                       u16(20) == 1 && u16(34) == 16 && u32(4) == data + 36 &&
                       data == bytes.size() - 44 && facts.channels > 0 && facts.rate > 0;
  return facts;
}

// One capture run in a fresh folder, with a listener on its frame socket.
struct CaptureRun {
  testing::TempDir dir;
  fs::path out = dir / "out";
  std::unique_ptr<testing::SocketListener> listener;
  std::unique_ptr<testing::SonotapProcess> process;

  CaptureRun() {
    auto l = testing::SocketListener::start(dir / "frames.sock");
    EXPECT_TRUE(l.ok()) << l.error();
    if (l.ok()) listener = std::move(l).value();
  }

  // Starts sonotap with --socket, --out and `arguments`, and `env` on top of
  // the file input and no session bus.
  void start(const std::vector<std::string>& arguments,
             std::map<std::string, std::string> env = {}) {
    env.emplace("SONOTAP_INPUT", "file");
    // Never the desktop's own session bus: a capture would hold off its
    // automatic suspend.
    env.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-session-bus").string());
    std::vector<std::string> args = {"--socket", listener->path().string(), "--out", out.string()};
    args.insert(args.end(), arguments.begin(), arguments.end());
    auto p = testing::SonotapProcess::start(sonotap_binary(), args, env);
    ASSERT_TRUE(p.ok()) << p.error();
    process = std::move(p).value();
  }

  // The frames of one source, in arrival order.
  std::vector<testing::ReceivedFrame> frames_of(uint8_t source) const {
    std::vector<testing::ReceivedFrame> out_frames;
    for (auto& f : listener->frames()) {
      if (f.source == source) out_frames.push_back(f);
    }
    return out_frames;
  }

  bool wait_for_frames(uint8_t source, size_t count) const {
    return listener->wait_until(
        [&](const testing::SocketListener::Frames& frames) {
          size_t n = 0;
          for (auto& f : frames) n += f.source == source;
          return n >= count;
        },
        kEventWait);
  }
};

// Asserts gap-free sequences from 0 and elapsedMs = first + 20 × sequence.
inline void expect_frame_stream(const std::vector<testing::ReceivedFrame>& frames) {
  ASSERT_FALSE(frames.empty());
  const uint64_t start = frames.front().elapsed_ms;
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].sequence, i);
    EXPECT_EQ(frames[i].elapsed_ms, start + 20 * i) << "frame " << i;
    EXPECT_EQ(frames[i].payload_bytes, 640u);
    if (frames[i].sequence != i) return;
  }
}

inline int16_t peak_of(const std::vector<testing::ReceivedFrame>& frames, size_t from = 0) {
  int peak = 0;
  for (size_t i = from; i < frames.size(); ++i) {
    for (int16_t s : frames[i].samples) peak = std::max(peak, std::abs(static_cast<int>(s)));
  }
  return static_cast<int16_t>(std::min(peak, 32767));
}

}  // namespace kavro::sonotap::test
