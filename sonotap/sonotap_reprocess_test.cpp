// sonotap/sonotap_reprocess_test.cpp
// Echo cancellation end to end: a capture whose microphone hears the system
// audio again has the echo reduced in mic_processed.wav; re-processing that
// recording rewrites the processed tracks and the manifest and leaves the raw
// tracks byte for byte. Plus re-processing's failures.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include "audio/track_manifest.h"
#include "sonotap/core/aec_processor.h"
#include "sonotap/core/decimator.h"
#include "sonotap/core/dual_channel_processor.h"
#include "sonotap/core/wav_reader.h"
#include "sonotap/reprocess.h"
#include "sonotap/sonotap_test_support.h"
#include "testing/audio_fixtures.h"

namespace kavro::sonotap {
namespace {

using namespace test;

// Tests sonotap's `--process` mode by running the binary on a recording folder and reading the
// single JSON event it prints on stdout. Track contents are compared as float samples: int16
// values are scaled by 1/32767, and 48 kHz tracks are decimated to 16 kHz before being measured
// against processed tracks. One test checks that the streamed re-processing output matches, byte
// for byte, what `DualChannelProcessor` writes when both raw tracks are read whole. Failures must
// exit with code 5 and one error event, and must create no processed track or manifest when a raw
// track is missing or has the wrong shape.
std::vector<float> floats_of(const WavReader& wav) {
  std::vector<float> f(wav.samples.size());
  for (size_t i = 0; i < f.size(); ++i) f[i] = wav.samples[i] / 32767.0f;
  return f;
}

// Mean power in dB of [from_ms, to_ms) of a track at `rate`.
double span_db(const std::vector<float>& x, int rate, double from_ms, double to_ms) {
  // Milliseconds become sample indices, so 2000 ms at 16000 Hz is index 32000; the end index is
  // clamped to the track length so a span past the end measures only what exists.
  const auto a = static_cast<size_t>(from_ms * rate / 1000);
  const auto b = std::min(x.size(), static_cast<size_t>(to_ms * rate / 1000));
  return testing::power_db(std::span(x).subspan(a, b - a));
}

// Runs the binary with `--process <folder>` plus `extra`, allowing up to 120 s. Stdout must hold
// exactly one newline, meaning one JSON event. If the process cannot be run, it returns -1 with an
// empty Json, so the caller's comparisons fail instead of crashing.
std::pair<int, Json> reprocess(const fs::path& folder, const std::vector<std::string>& extra) {
  std::vector<std::string> args = {"--process", folder.string()};
  args.insert(args.end(), extra.begin(), extra.end());
  auto out = testing::SonotapProcess::run(sonotap_binary(), args, {}, 120s);
  EXPECT_TRUE(out.ok()) << out.error();
  if (!out.ok()) return {-1, Json()};
  EXPECT_EQ(std::count(out->stdout_text.begin(), out->stdout_text.end(), '\n'), 1)
      << out->stdout_text;
  return {out->status.exit_code, Json::parse(out->stdout_text, nullptr, false)};
}

TEST(SonotapReprocessTest, EchoIsReducedAndReprocessingKeepsTheRawTracks) {
  KAVRO_REQUIRE_SPEECH_TOOLS();
  auto far = testing::speech({.text = "The quarterly budget review is scheduled for Thursday "
                                      "afternoon in the main conference room."});
  ASSERT_TRUE(far.ok()) << far.error();
  // The microphone hears the far end 50 ms late at -6 dB, and nothing else.
  std::vector<float> mic = testing::delayed(*far, 2400, 0.5f);
  testing::TempDir fixtures;
  write_wav(fixtures / "mic.wav", 48000, 1, mic);
  write_wav(fixtures / "far.wav", 48000, 1, *far);
  // Sample count divided by 48 samples per ms; for example, 240000 samples give 5000 ms.
  const double echo_to_ms = static_cast<double>(mic.size()) / 48.0;

  CaptureRun run;
  run.start({"--aec", "--enhance", "2"},
            {{"SONOTAP_MIC_FILE", (fixtures / "mic.wav").string()},
             {"SONOTAP_SYSTEM_FILE", (fixtures / "far.wav").string()}});
  ASSERT_TRUE(run.process->wait_for_event("ready", kEventWait).has_value());
  // Run until the files have played, plus half a second.
  const auto frames_needed = static_cast<size_t>(echo_to_ms / 20) + 25;
  ASSERT_TRUE(run.wait_for_frames(0, frames_needed));
  // SIGTERM ends the capture, and exit code 0 shows that shutdown finished writing the tracks that
  // are read below.
  ASSERT_TRUE(run.process->signal(SIGTERM).ok());
  auto status = run.process->wait(kExitWait);
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(status->exit_code, 0);

  auto raw = WavReader::open(run.out / "mic_raw.wav");
  auto processed = WavReader::open(run.out / "mic_processed.wav");
  ASSERT_TRUE(raw && processed);
  Decimator48to16 decimator;
  // The raw track is 48 kHz while `mic_processed.wav` is 16 kHz, so the raw track is decimated so
  // that both spans cover the same samples per millisecond.
  std::vector<float> raw16 = decimator.decimate(floats_of(*raw));
  // Echo only: from 2 s (the first delay estimate needs a second of audio) to
  // the end of the echo. Both tracks lie on the capture timeline.
  const double reduction = span_db(raw16, 16000, 2000, echo_to_ms) -
                           span_db(floats_of(*processed), 16000, 2000, echo_to_ms);
  RecordProperty("echo_reduction_db", std::to_string(reduction));
  // The processed microphone must be at least 10 dB quieter than the raw one over the echo-only
  // span.
  EXPECT_GE(reduction, 10.0) << "echo reduction " << reduction << " dB";

  // Re-processing without echo cancellation.
  const std::string mic_raw_before = testing::read_file(run.out / "mic_raw.wav");
  const std::string system_raw_before = testing::read_file(run.out / "system_raw.wav");
  auto [code, processed_event] = reprocess(run.out, {"--enhance", "1"});
  EXPECT_EQ(code, 0);
  // The reported duration follows the shorter raw track. The integer division truncates, so 47999
  // frames give 999 ms.
  const uint64_t frames =
      std::min(raw->frame_count(), WavReader::open(run.out / "system_raw.wav")->frame_count());
  // Without `--aec` the engine is reported as "none", and the input raises no degraded intervals.
  EXPECT_EQ(processed_event, (Json{{"event", "processed"},
                                   {"durationMs", frames * 1000 / 48000},
                                   {"engine", "none"},
                                   {"degradedIntervals", Json::array()}}));
  EXPECT_EQ(testing::read_file(run.out / "mic_raw.wav"), mic_raw_before);
  EXPECT_EQ(testing::read_file(run.out / "system_raw.wav"), system_raw_before);
  // Each processed track must have been rewritten with a valid WAV header.
  for (const char* f : {"mic_processed.wav", "system.wav", "master.wav"}) {
    EXPECT_TRUE(inspect_wav(run.out / f).header_valid) << f;
  }
  auto manifest = audio_contract::manifest::read_manifest(run.out / "tracks.json");
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_EQ(manifest->engine, "none");

  // And again with echo cancellation: the processed microphone loses the echo again.
  std::tie(code, processed_event) = reprocess(run.out, {"--aec", "--enhance", "2"});
  EXPECT_EQ(code, 0);
  // With `--aec` the event names the echo canceller's engine id, and the manifest below must agree
  // with it.
  EXPECT_EQ(processed_event["engine"], AecProcessor::engine_id());
  EXPECT_EQ(testing::read_file(run.out / "mic_raw.wav"), mic_raw_before);
  auto again = WavReader::open(run.out / "mic_processed.wav");
  ASSERT_TRUE(again);
  // `raw16` from the capture is still valid because the raw track was shown to be unchanged.
  EXPECT_GE(
      span_db(raw16, 16000, 2000, echo_to_ms) - span_db(floats_of(*again), 16000, 2000, echo_to_ms),
      10.0);
  manifest = audio_contract::manifest::read_manifest(run.out / "tracks.json");
  ASSERT_TRUE(manifest.ok()) << manifest.error();
  EXPECT_EQ(manifest->engine, AecProcessor::engine_id());
}

TEST(SonotapReprocessTest, ProcessesTheShorterLengthOfTheRawTracks) {
  testing::TempDir dir;
  write_wav(dir / "mic_raw.wav", 48000, 1, tone(300, 0.3f, 1.0));
  // The microphone has 48000 frames and the stereo system track has 47000, so only 47000 frames
  // are processed.
  write_wav(dir / "system_raw.wav", 48000, 2, tone(700, 0.3f, 47000.0 / 48000, 48000, 2));
  auto [code, event] = reprocess(dir.path(), {});
  EXPECT_EQ(code, 0);
  // 47000 × 1000 / 48000 = 979.16, which truncates to 979.
  EXPECT_EQ(event["durationMs"], 979);
  EXPECT_EQ(event["engine"], "none");
  // 47000 frames at 48 kHz: the master holds whole 10 ms frames of them.
  EXPECT_EQ(inspect_wav(dir / "master.wav").frames, 46560u);
}

// The processed tracks re-processing wrote before it streamed its input: both
// raw tracks read whole, then pushed in 20 ms chunks, alternating which goes
// first, a wait every second; written to `out` as --process writes them.
// Returns the degraded intervals.
std::vector<DegradedInterval> process_whole(const fs::path& raw, const fs::path& out, bool aec,
                                            Enhancement level) {
  std::optional<WavReader> mic = WavReader::open(raw / "mic_raw.wav");
  std::optional<WavReader> system = WavReader::open(raw / "system_raw.wav");
  EXPECT_TRUE(mic && system);
  if (!mic || !system) return {};
  // Creates a WAV writer at the given rate and channel count, with a test failure if creation
  // fails.
  auto writer = [&](const char* name, uint32_t rate, uint16_t channels) {
    auto w = WavWriter::create(out / name, rate, channels);
    EXPECT_TRUE(w.ok()) << w.error();
    return std::move(*w);
  };
  auto mic16 = writer("mic_processed.wav", 16000, 1);
  auto system16 = writer("system.wav", 16000, 1);
  auto master = writer("master.wav", 48000, 2);
  DualChannelProcessor processor(aec, level);
  // Adapts a writer into a processor callback that receives a millisecond timestamp and samples,
  // and fails the test on any write error.
  auto to = [](WavWriter* w) {
    return [w](uint64_t ms, std::span<const int16_t> s) { EXPECT_TRUE(w->write(s, ms).ok()); };
  };
  processor.set_callbacks({.on_mic_processed_16k = to(mic16.get()),
                           .on_system_16k = to(system16.get()),
                           .on_master_48k = to(master.get())});
  // Converts the int16 slice [from, to) to floats with the same 1/32767 scale as `floats_of`.
  auto floats = [](const std::vector<int16_t>& v, size_t from, size_t to) {
    std::vector<float> f(to - from);
    for (size_t i = from; i < to; ++i) f[i - from] = static_cast<float>(v[i]) / 32767.0f;
    return f;
  };
  // Like re-processing, it stops at the shorter track.
  const size_t n = std::min(mic->frame_count(), system->frame_count());
  for (size_t x = 0; x < n; x += kReprocessChunkFrames) {
    const size_t z = std::min(x + kReprocessChunkFrames, n);
    // The position is the 48 kHz frame index of the chunk's first frame.
    const auto position = static_cast<int64_t>(x);
    // Even chunks push the microphone first and odd chunks push the system first, so the output
    // must not depend on arrival order.
    if ((x / kReprocessChunkFrames) % 2 == 0) {
      processor.push_mic(position, floats(mic->samples, x, z));
      // The system track is interleaved stereo, so frame indices are doubled to index samples.
      processor.push_system(position, floats(system->samples, 2 * x, 2 * z));
    } else {
      processor.push_system(position, floats(system->samples, 2 * x, 2 * z));
      processor.push_mic(position, floats(mic->samples, x, z));
    }
    // Chunks 49, 99, 149 and so on block until the processor has caught up, once every 50 chunks.
    if ((x / kReprocessChunkFrames) % 50 == 49) processor.wait_until_processed();
  }
  // `flush` processes the final partial chunk and anything still queued before the writers close.
  processor.flush();
  for (WavWriter* w : {mic16.get(), system16.get(), master.get()}) EXPECT_TRUE(w->close().ok());
  return processor.snapshot_degraded_intervals();
}

TEST(SonotapReprocessTest, StreamedTracksGiveTheWholeFileOutputs) {
  // Long enough for several read blocks and delay estimates, and no whole
  // number of chunks; the system track runs longer than the microphone.
  constexpr size_t kMicFrames = 6 * 48000 + 50 * 960 + 517;
  // Making the system track longer tests that the microphone length decides how much is processed.
  constexpr size_t kSystemFrames = kMicFrames + 30000;
  uint32_t seed = 12345;
  auto noise = [&seed] {
    // A fixed-seed linear congruential generator makes every run produce the same noise.
    seed = seed * 1664525u + 1013904223u;
    // The top 24 bits are centred on 2^23 and scaled by 1/2^23, giving values in [-1, 1).
    return static_cast<float>(static_cast<int32_t>(seed >> 8) - (1 << 23)) / (1 << 23);
  };
  std::vector<float> far(kSystemFrames), system(2 * kSystemFrames), mic(kMicFrames);
  for (size_t i = 0; i < kSystemFrames; ++i) {
    // 24000 frames is 0.5 s, so each cycle is 1 s of talk followed by a 0.5 s pause.
    const bool talking = (i / 24000) % 3 != 2;  // pauses, so the estimator has peaks
    far[i] = talking ? 0.3f * noise() : 0.0f;
    system[2 * i] = far[i];
    system[2 * i + 1] = 0.5f * far[i];
  }
  for (size_t i = 0; i < kMicFrames; ++i) {
    // The echo comes 2400 frames (50 ms) late, at 0.375 times the far-end signal.
    const float echo = i >= 2400 ? 0.375f * far[i - 2400] : 0.0f;
    // Every fourth second (seconds 3, 7, …) adds near-end noise, so the canceller also sees double
    // talk.
    const bool near_talks = (i / 48000) % 4 == 3;
    mic[i] = echo + (near_talks ? 0.2f * noise() : 0.0f);
  }
  testing::TempDir streamed, whole;
  write_wav(streamed / "mic_raw.wav", 48000, 1, mic);
  write_wav(streamed / "system_raw.wav", 48000, 2, system);

  struct Case {
    std::vector<std::string> args;
    bool aec;
    Enhancement level;
  };
  // Each case's command-line flags match the `aec` and `Enhancement` settings given to the
  // in-process run.
  for (const Case& c : {Case{{"--aec", "--enhance", "2"}, true, Enhancement::kAggressive},
                        Case{{"--enhance", "1"}, false, Enhancement::kOff}}) {
    SCOPED_TRACE(c.args.front());
    // The whole-file reference goes to a separate folder, so re-processing in `streamed` cannot
    // overwrite it.
    const std::vector<DegradedInterval> expected_degraded =
        process_whole(streamed.path(), whole.path(), c.aec, c.level);
    auto [code, event] = reprocess(streamed.path(), c.args);
    ASSERT_EQ(code, 0) << event;
    // The microphone is the shorter track: 336517 × 1000 / 48000 truncates to 7010 ms.
    EXPECT_EQ(event["durationMs"], kMicFrames * 1000 / 48000);
    Json intervals = Json::array();
    // Each interval is expected in the event as a two-element array [start_ms, end_ms].
    for (const DegradedInterval& d : expected_degraded) intervals.push_back({d.start_ms, d.end_ms});
    EXPECT_EQ(event["degradedIntervals"], intervals);
    for (const char* f : {"mic_processed.wav", "system.wav", "master.wav"}) {
      SCOPED_TRACE(f);
      const std::string got = testing::read_file(streamed / f);
      const std::string want = testing::read_file(whole / f);
      // More than 44 bytes guarantees there is audio after a canonical WAV header, so the byte
      // comparison checks samples too.
      EXPECT_GT(want.size(), 44u);
      EXPECT_TRUE(got == want) << got.size() << " bytes against " << want.size();
    }
  }
}

TEST(SonotapReprocessTest, MissingOrWrongRawTracksTouchNothing) {
  // The two expected error messages end with the name of the raw track at fault.
  const std::string mic_message = "重新处理失败：缺少原始麦克风音轨 (mic_raw.wav)";
  const std::string system_message = "重新处理失败：缺少原始系统音轨 (system_raw.wav)";
  struct Case {
    const char* name;
    int mic_channels;     // 0: no file; -1: header only
    int system_channels;  // likewise
    std::string message;
  };
  const Case cases[] = {
      {"no tracks", 0, 0, mic_message},
      {"empty mic track", -1, 2, mic_message},
      {"stereo mic track", 2, 2, mic_message},
      {"no system track", 1, 0, system_message},
      {"mono system track", 1, 1, system_message},
  };
  // Each case gets a fresh folder, so leftovers from one case cannot hide a failure in another.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    auto make = [&](const char* file, int channels) {
      if (channels == 0) return;
      if (channels < 0) {
        // A header with zero samples counts as a missing microphone track.
        write_wav(dir / file, 48000, 1, {});
        return;
      }
      write_wav(dir / file, 48000, static_cast<uint16_t>(channels),
                tone(400, 0.2f, 0.1, 48000, channels));
    };
    make("mic_raw.wav", c.mic_channels);
    make("system_raw.wav", c.system_channels);
    // `--aec` is passed so the checks also cover the path that would load echo cancellation;
    // validation must fail before anything is written.
    auto [code, event] = reprocess(dir.path(), {"--aec"});
    EXPECT_EQ(code, 5);
    EXPECT_EQ(event, (Json{{"event", "error"}, {"message", c.message}}));
    // Failing checks must leave neither a processed track nor a manifest behind.
    EXPECT_FALSE(fs::exists(dir / "mic_processed.wav"));
    EXPECT_FALSE(fs::exists(dir / "tracks.json"));
  }
}

TEST(SonotapReprocessTest, FailedWritesExitFive) {
  testing::TempDir dir;
  write_wav(dir / "mic_raw.wav", 48000, 1, tone(300, 0.3f, 0.5));
  write_wav(dir / "system_raw.wav", 48000, 2, tone(700, 0.3f, 0.5, 48000, 2));
  // "tracks.json" is a folder that holds a file: the manifest cannot replace it.
  fs::create_directories(dir / "tracks.json" / "keep");
  // The error message carries the operating system's error text after the shared prefix.
  auto [code, event] = reprocess(dir.path(), {"--aec"});
  EXPECT_EQ(code, 5);
  EXPECT_EQ(event,
            (Json{{"event", "error"}, {"message", "重新处理失败：Is a directory (os error 21)"}}));
  // The folder is removed so the next run gets past the manifest and fails on a track instead.
  fs::remove_all(dir / "tracks.json");
  // A processed track that cannot be created.
  fs::remove(dir / "system.wav");
  fs::create_directories(dir / "system.wav");
  // No `--aec` here, so the exit code is 5 on this path too.
  std::tie(code, event) = reprocess(dir.path(), {});
  EXPECT_EQ(code, 5);
  EXPECT_EQ(event,
            (Json{{"event", "error"}, {"message", "重新处理失败：Is a directory (os error 21)"}}));
}

}  // namespace
}  // namespace kavro::sonotap
