// bench/card_opus_bench.cpp
// Decoding a 60-minute card stream (libopus through ffmpeg: 16 kHz stereo,
// 40 ms CBR frames of 80 bytes, in Ogg; the packets are taken out of the Ogg
// pages and stored as the card stores a download) as the card does it: read
// the file, decode it with CardOpusDecoder to mono and write the WAV file;
// against ffmpeg decoding the same Ogg file to a file of 16 kHz mono samples
// in the same run. The two alternate, kRuns times each; the figures are the medians
// and their ratio (goal: at least 1x). Checks both give the same number of
// samples once the encoder's pre-skip, which ffmpeg trims, is taken off ours.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <span>
#include <vector>

#include "base/atomic_file.h"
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

constexpr int kRuns = 5;

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The card's path for a downloaded file: read, decode, write the WAV. The
// number of samples, or none on failure.
std::optional<size_t> decode_like_the_card(const fs::path& opus, const fs::path& wav) {
  kavro::Result<std::optional<std::string>> bytes = kavro::read_whole_file(opus);
  if (!bytes.ok() || !bytes->has_value()) return std::nullopt;
  kavro::Result<kavro::card::CardOpusDecoder> decoder =
      kavro::card::CardOpusDecoder::create(true, 80);
  if (!decoder.ok()) return std::nullopt;
  const std::string& data = **bytes;
  const std::vector<int16_t> pcm =
      decoder->push(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  if (!kavro::card::write_wav(wav, pcm).ok()) return std::nullopt;
  return pcm.size();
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
  const fs::path opus = dir / "stream.opus";
  {
    std::ofstream out(opus, std::ios::binary);
    out.write(reinterpret_cast<const char*>(stream.payload.data()),
              static_cast<std::streamsize>(stream.payload.size()));
  }
  const fs::path ours_wav = dir / "ours.wav";
  const fs::path theirs_raw = dir / "theirs.raw";
  kavro::ProcessOptions decode;
  decode.argv = {"ffmpeg", "-v",  "error", "-y",  "-i",    ogg.string(),       "-f",
                 "s16le",  "-ac", "1",     "-ar", "16000", theirs_raw.string()};
  for (auto _ : state) {
    std::vector<double> ours_runs, ffmpeg_runs;
    size_t ours = 0;
    for (int run = 0; run < kRuns; ++run) {
      auto start = std::chrono::steady_clock::now();
      std::optional<size_t> samples = decode_like_the_card(opus, ours_wav);
      ours_runs.push_back(seconds_since(start));
      if (!samples) {
        state.SkipWithError("the card's decoder failed");
        return;
      }
      ours = *samples;
      start = std::chrono::steady_clock::now();
      kavro::Result<kavro::ProcessOutput> decoded = kavro::run_process(decode);
      ffmpeg_runs.push_back(seconds_since(start));
      if (!decoded.ok() || !decoded->status.success()) {
        state.SkipWithError("ffmpeg could not decode the stream");
        return;
      }
    }
    const double ours_s = median(ours_runs);
    const double ffmpeg_s = median(ffmpeg_runs);
    const size_t theirs = fs::file_size(theirs_raw) / 2;
    // ffmpeg trims the pre-skip at the start and the padding after the last
    // granule position at the end; ours decodes every frame whole.
    const size_t pre_skip = stream.pre_skip_48k / 3;
    const size_t end = stream.last_granule_48k / 3;
    const size_t trimmed = std::min(ours, end) - std::min(end, pre_skip);
    state.SetIterationTime(ours_s);
    const double frames = static_cast<double>(stream.packets);
    state.counters["frames_per_s"] = frames / ours_s;
    state.counters["ffmpeg_frames_per_s"] = frames / ffmpeg_s;
    state.counters["ratio_vs_ffmpeg"] = ffmpeg_s / ours_s;
    state.counters["samples_ours"] = static_cast<double>(ours);
    state.counters["samples_ffmpeg"] = static_cast<double>(theirs);
    std::cout << "card opus: " << stream.packets << " frames, median of " << kRuns
              << " alternated runs: ours " << ours_s << " s, ffmpeg " << ffmpeg_s << " s, ratio "
              << ffmpeg_s / ours_s << "x (goal >= 1x); samples " << ours << " (" << trimmed
              << " without pre-skip and end padding) vs " << theirs
              << (trimmed == theirs ? " (same)" : " (DIFFERENT)") << "\n";
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_CardOpusDecodeVsFfmpeg)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace
