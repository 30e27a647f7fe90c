// sonotap/reprocess.cpp
#include "sonotap/reprocess.h"

#include <algorithm>

#include "sonotap/core/aec_processor.h"
#include "sonotap/core/dual_channel_processor.h"
#include "sonotap/core/track_manifest.h"
#include "sonotap/core/wav_stream_reader.h"
#include "sonotap/core/wav_writer.h"
#include "sonotap/track_failures.h"

namespace kavro::sonotap {
namespace {

constexpr const char* kFailedPrefix = "重新处理失败：";
constexpr size_t kChunksPerWait = 50;  // one second of 20 ms chunks

// Both tracks are read a second at a time (a whole number of chunks), so the
// memory does not grow with the recording.
constexpr size_t kReadBlockFrames = kChunksPerWait * kReprocessChunkFrames;

std::vector<float> to_floats(std::span<const int16_t> samples) {
  std::vector<float> out(samples.size());
  for (size_t i = 0; i < samples.size(); ++i) out[i] = static_cast<float>(samples[i]) / 32767.0f;
  return out;
}

// Fills `block` from `track`; a short read is a failure (the length was known at open).
Status read_block(WavStreamReader& track, std::span<int16_t> block) {
  Result<size_t> got = track.read(block);
  if (!got.ok()) return got.status();
  if (*got != block.size()) {
    return Status(StatusCode::kCorruption, "the track ends before its samples do");
  }
  return Status::Ok();
}

}  // namespace

int run_reprocess(const std::filesystem::path& folder, bool aec, int enhancement_level,
                  EventWriter& events) {
  auto fail = [&](const std::string& message) {
    events.emit(error_event(message));
    return 5;
  };
  std::optional<WavStreamReader> mic = WavStreamReader::open(folder / "mic_raw.wav");
  if (!mic || mic->channels() != 1) {
    return fail("重新处理失败：缺少原始麦克风音轨 (mic_raw.wav)");
  }
  std::optional<WavStreamReader> system = WavStreamReader::open(folder / "system_raw.wav");
  if (!system || system->channels() != 2) {
    return fail("重新处理失败：缺少原始系统音轨 (system_raw.wav)");
  }
  auto mic16 = WavWriter::create(folder / "mic_processed.wav", 16000, 1);
  if (!mic16.ok()) return fail(kFailedPrefix + mic16.error());
  auto system16 = WavWriter::create(folder / "system.wav", 16000, 1);
  if (!system16.ok()) return fail(kFailedPrefix + system16.error());
  auto master = WavWriter::create(folder / "master.wav", 48000, 2);
  if (!master.ok()) return fail(kFailedPrefix + master.error());

  TrackFailures failures;
  const Enhancement level =
      AecProcessor::enhancement_from_raw(enhancement_level).value_or(Enhancement::kOff);
  {
    DualChannelProcessor processor(aec, level);
    auto to = [&failures](WavWriter* w) {
      return [w, &failures](uint64_t ms, std::span<const int16_t> s) {
        failures.note(w->write(s, ms));
      };
    };
    processor.set_callbacks({.on_mic_processed_16k = to(mic16->get()),
                             .on_system_16k = to(system16->get()),
                             .on_master_48k = to(master->get())});
    const size_t n = static_cast<size_t>(std::min(mic->frame_count(), system->frame_count()));
    std::vector<int16_t> mic_block(kReadBlockFrames);
    std::vector<int16_t> system_block(2 * kReadBlockFrames);
    std::optional<Status> read_failure;
    for (size_t block = 0; block < n; block += kReadBlockFrames) {
      const size_t frames = std::min(kReadBlockFrames, n - block);
      if (Status r = read_block(*mic, std::span(mic_block).first(frames)); !r.ok()) {
        read_failure = r;
        break;
      }
      if (Status r = read_block(*system, std::span(system_block).first(2 * frames)); !r.ok()) {
        read_failure = r;
        break;
      }
      for (size_t x = block; x < block + frames; x += kReprocessChunkFrames) {
        const size_t z = std::min(x + kReprocessChunkFrames, block + frames);
        std::vector<float> mic_chunk = to_floats(std::span(mic_block).subspan(x - block, z - x));
        std::vector<float> system_chunk =
            to_floats(std::span(system_block).subspan(2 * (x - block), 2 * (z - x)));
        const auto position = static_cast<int64_t>(x);
        if ((x / kReprocessChunkFrames) % 2 == 0) {
          processor.push_mic(position, std::move(mic_chunk));
          processor.push_system(position, std::move(system_chunk));
        } else {
          processor.push_system(position, std::move(system_chunk));
          processor.push_mic(position, std::move(mic_chunk));
        }
        // Keep about a second queued, not the whole recording as float copies.
        if ((x / kReprocessChunkFrames) % kChunksPerWait == kChunksPerWait - 1) {
          processor.wait_until_processed();
        }
      }
    }
    processor.flush();
    for (WavWriter* w : {mic16->get(), system16->get(), master->get()}) failures.note(w->close());
    const std::string engine = processor.aec_active() ? AecProcessor::engine_id() : "none";
    std::vector<std::pair<uint64_t, uint64_t>> degraded;
    OrderedJson intervals = OrderedJson::array();
    for (const DegradedInterval& d : processor.snapshot_degraded_intervals()) {
      degraded.emplace_back(d.start_ms, d.end_ms);
      intervals.push_back(OrderedJson::array({d.start_ms, d.end_ms}));
    }
    if (read_failure) return fail(kFailedPrefix + read_failure->message());
    if (std::optional<Status> failure = failures.first()) {
      return fail(kFailedPrefix + failure->message());
    }
    if (Status written = TrackManifest::dual_channel(engine, std::move(degraded)).write_to(folder);
        !written.ok()) {
      return fail(kFailedPrefix + written.message());
    }
    OrderedJson e;
    e["event"] = "processed";
    e["durationMs"] = static_cast<uint64_t>(n) * 1000 / 48000;
    e["engine"] = engine;
    e["degradedIntervals"] = intervals;
    events.emit(e);
  }
  return 0;
}

}  // namespace kavro::sonotap
