// live/recording_test_support.h
// Fixtures for the tests of saved recordings: small WAV files written byte by
// byte (so the tests do not lean on the code they check), their samples read
// back, and ffprobe's view of a file. Test code only; header-only.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/process.h"
#include "testing/temp_dir.h"

namespace kavro::live::test {

namespace fs = std::filesystem;

inline std::string le16(uint16_t v) {
  return {static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}
inline std::string le32(uint32_t v) {
  return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16));
}

// A canonical WAV header for `data_size` bytes.
inline std::string wav_header(uint32_t rate, uint16_t channels, uint16_t bits, uint32_t data_size) {
  return "RIFF" + le32(36 + data_size) + "WAVEfmt " + le32(16) + le16(1) + le16(channels) +
         le32(rate) + le32(rate * channels * bits / 8) +
         le16(static_cast<uint16_t>(channels * bits / 8)) + le16(bits) + "data" + le32(data_size);
}

inline std::string pcm16(const std::vector<int16_t>& samples) {
  std::string out;
  out.reserve(samples.size() * 2);
  for (int16_t s : samples) out += le16(static_cast<uint16_t>(s));
  return out;
}

// A 16-bit WAV of these samples (interleaved).
inline void write_wav16(const fs::path& path, uint32_t rate, uint16_t channels,
                        const std::vector<int16_t>& samples) {
  const std::string data = pcm16(samples);
  testing::write_file(path,
                      wav_header(rate, channels, 16, static_cast<uint32_t>(data.size())) + data);
}

// `seconds` of a constant value.
inline void write_constant_wav(const fs::path& path, uint32_t rate, uint16_t channels,
                               double seconds, int16_t value) {
  write_wav16(path, rate, channels,
              std::vector<int16_t>(static_cast<size_t>(seconds * rate) * channels, value));
}

// The samples after a 44-byte header.
inline std::vector<int16_t> samples_of(const fs::path& path) {
  const std::string bytes = testing::read_file(path);
  std::vector<int16_t> out;
  for (size_t at = 44; at + 1 < bytes.size(); at += 2) {
    out.push_back(static_cast<int16_t>(static_cast<uint8_t>(bytes[at]) |
                                       static_cast<uint8_t>(bytes[at + 1]) << 8));
  }
  return out;
}

// ffprobe's first stream: codec_name, sample_rate, channels, duration.
inline Json probe(const fs::path& path) {
  ProcessOptions p;
  p.argv = {"ffprobe",
            "-v",
            "error",
            "-show_entries",
            "stream=codec_name,sample_rate,channels,duration",
            "-of",
            "json",
            path.string()};
  p.timeout = std::chrono::seconds(20);
  Result<ProcessOutput> out = run_process(p);
  if (!out.ok() || !out->status.success()) {
    ADD_FAILURE() << "ffprobe failed on " << path << ": "
                  << (out.ok() ? out->stderr_text : out.error());
    return Json::object();
  }
  Json j = Json::parse(out->stdout_text, nullptr, false);
  if (!j.contains("streams") || j["streams"].empty()) return Json::object();
  return j["streams"][0];
}

inline double probe_seconds(const fs::path& path) {
  Json s = probe(path);
  return s.contains("duration") ? std::stod(s["duration"].get<std::string>()) : -1;
}

}  // namespace kavro::live::test
