// bench/card_opus_bench.cpp
// Decoding a 60-minute card stream (libopus through ffmpeg: 16 kHz stereo,
// 40 ms CBR frames of 80 bytes, in Ogg; the packets are taken out of the Ogg
// pages) with CardOpusDecoder to mono, against ffmpeg decoding the same Ogg
// file to 16 kHz mono in the same run. Reports the throughput ratio (goal: at
// least 1x) and checks both give the same number of samples once the
// encoder's pre-skip, which ffmpeg trims, is taken off ours.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>

#include "base/process.h"
#include "card/opus_decoder.h"

namespace {
namespace fs = std::filesystem;

struct OggStream {
  std::vector<uint8_t> payload;  // audio packets back to back
  size_t packets = 0;
  size_t pre_skip_48k = 0;
  uint64_t last_granule_48k = 0;  // end of the stream, pre-skip included
  bool all_80 = true;
};

// Packets of one logical Ogg stream; the first two (OpusHead, OpusTags) are headers.
OggStream read_ogg(const std::string& bytes) {
  OggStream out;
  std::vector<uint8_t> packet;
  size_t index = 0;
  size_t pos = 0;
  while (pos + 27 <= bytes.size() && bytes.compare(pos, 4, "OggS") == 0) {
    uint64_t granule = 0;
    for (int i = 7; i >= 0; --i)
      granule = (granule << 8) | static_cast<uint8_t>(bytes[pos + 6 + i]);
    if (granule != ~uint64_t{0}) out.last_granule_48k = granule;
    const size_t segments = static_cast<uint8_t>(bytes[pos + 26]);
    size_t data = pos + 27 + segments;
    for (size_t s = 0; s < segments; ++s) {
      const size_t lace = static_cast<uint8_t>(bytes[pos + 27 + s]);
      packet.insert(packet.end(), bytes.begin() + data, bytes.begin() + data + lace);
      data += lace;
      if (lace < 255) {
        if (index == 0 && packet.size() >= 12) out.pre_skip_48k = packet[10] | (packet[11] << 8);
        if (index >= 2) {
          out.all_80 = out.all_80 && packet.size() == 80;
          out.payload.insert(out.payload.end(), packet.begin(), packet.end());
          ++out.packets;
        }
        ++index;
        packet.clear();
      }
    }
    pos = data;
  }
  return out;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void BM_CardOpusDecodeVsFfmpeg(benchmark::State& state) {
  std::string pattern = (fs::temp_directory_path() / "kavro-card-bench-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) std::abort();
  const fs::path dir = pattern;
  const fs::path ogg = dir / "stream.ogg";
  kavro::ProcessOptions encode;
  encode.argv = {"ffmpeg",
                 "-v",
                 "error",
                 "-y",
                 "-f",
                 "lavfi",
                 "-i",
                 "sine=frequency=440:sample_rate=16000:duration=3600",
                 "-ac",
                 "2",
                 "-c:a",
                 "libopus",
                 "-b:a",
                 "16k",
                 "-vbr",
                 "off",
                 "-frame_duration",
                 "40",
                 "-application",
                 "voip",
                 ogg.string()};
  kavro::Result<kavro::ProcessOutput> encoded = kavro::run_process(encode);
  if (!encoded.ok() || !encoded->status.success()) {
    state.SkipWithError("ffmpeg could not encode the stream");
    return;
  }
  std::ifstream in(ogg, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), {});
  const OggStream stream = read_ogg(bytes);
  if (!stream.all_80) {
    state.SkipWithError("the encoder did not make 80-byte frames");
    return;
  }
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    kavro::Result<kavro::card::CardOpusDecoder> decoder =
        kavro::card::CardOpusDecoder::create(true, 80);
    const std::vector<int16_t> ours = decoder->push(stream.payload);
    const double ours_s = seconds_since(start);

    const fs::path raw = dir / "out.raw";
    kavro::ProcessOptions decode;
    decode.argv = {"ffmpeg", "-v",  "error", "-y",  "-i",    ogg.string(), "-f",
                   "s16le",  "-ac", "1",     "-ar", "16000", raw.string()};
    start = std::chrono::steady_clock::now();
    kavro::Result<kavro::ProcessOutput> decoded = kavro::run_process(decode);
    const double ffmpeg_s = seconds_since(start);
    if (!decoded.ok() || !decoded->status.success()) {
      state.SkipWithError("ffmpeg could not decode the stream");
      return;
    }
    const size_t theirs = fs::file_size(raw) / 2;
    // ffmpeg trims the pre-skip at the start and the padding after the last
    // granule position at the end; ours decodes every frame whole.
    const size_t pre_skip = stream.pre_skip_48k / 3;
    const size_t end = stream.last_granule_48k / 3;
    const size_t trimmed = std::min(ours.size(), end) - std::min(end, pre_skip);
    state.SetIterationTime(ours_s);
    state.counters["ratio_vs_ffmpeg"] = ffmpeg_s / ours_s;
    state.counters["samples_ours"] = static_cast<double>(ours.size());
    state.counters["samples_ffmpeg"] = static_cast<double>(theirs);
    std::cout << "card opus: " << stream.packets << " frames, ours " << ours_s << " s, ffmpeg "
              << ffmpeg_s << " s, ratio " << ffmpeg_s / ours_s << "x (goal >= 1x); samples "
              << ours.size() << " (" << trimmed << " without pre-skip and end padding) vs "
              << theirs << (trimmed == theirs ? " (same)" : " (DIFFERENT)") << "\n";
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_CardOpusDecodeVsFfmpeg)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
