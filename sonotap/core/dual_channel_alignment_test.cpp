// sonotap/core/dual_channel_alignment_test.cpp
// The processor end to end into real WAV tracks: after stalls and restarts all
// tracks cover the same time, and on spoken fixtures the echo canceller takes
// the far end's echo out of the microphone while the near talker stays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>

#include "sonotap/core/decimator.h"
#include "sonotap/core/dual_channel_processor.h"
#include "sonotap/core/pcm16.h"
#include "sonotap/core/processor_test_support.h"
#include "sonotap/core/wav_reader.h"
#include "sonotap/core/wav_writer.h"
#include "testing/audio_fixtures.h"
#include "testing/temp_dir.h"

namespace kavro::sonotap {
namespace {

using namespace test_support;  // NOLINT: test helpers
using kavro::testing::TempDir;

constexpr size_t kRate = 48000;

// The five tracks of a dual-channel capture, written as capture control wires them.
class Tracks {
 public:
  explicit Tracks(const TempDir& dir) : dir_(dir) {
    mic_raw_ = open("mic_raw.wav", 48000, 1);
    system_raw_ = open("system_raw.wav", 48000, 2);
    mic_processed_ = open("mic_processed.wav", 16000, 1);
    system_ = open("system.wav", 16000, 1);
    master_ = open("master.wav", 48000, 2);
  }

  DualChannelProcessor::Callbacks callbacks() {
    auto to = [](WavWriter* w) {
      return [w](uint64_t ms, std::span<const int16_t> s) { EXPECT_TRUE(w->write(s, ms).ok()); };
    };
    return {to(mic_raw_.get()), to(system_raw_.get()), to(mic_processed_.get()), to(system_.get()),
            to(master_.get())};
  }

  // Closes every track and returns each one's duration in ms, by file name.
  std::map<std::string, double> close_and_measure() {
    for (auto* w : {&mic_raw_, &system_raw_, &mic_processed_, &system_, &master_}) {
      EXPECT_TRUE((*w)->close().ok());
    }
    std::map<std::string, double> ms;
    for (const char* name :
         {"mic_raw.wav", "system_raw.wav", "mic_processed.wav", "system.wav", "master.wav"}) {
      auto r = WavReader::open(dir_ / name);
      EXPECT_TRUE(r) << name;
      if (r) ms[name] = 1000.0 * static_cast<double>(r->frame_count()) / r->sample_rate;
    }
    return ms;
  }

 private:
  std::unique_ptr<WavWriter> open(const char* name, uint32_t rate, uint16_t channels) {
    auto w = WavWriter::create(dir_ / name, rate, channels);
    EXPECT_TRUE(w.ok()) << w.error();
    return std::move(w).value();
  }

  const TempDir& dir_;
  std::unique_ptr<WavWriter> mic_raw_, system_raw_, mic_processed_, system_, master_;
};

std::vector<float> white_noise(size_t n, uint32_t seed, float level = 0.1f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> dist(0.0f, level);
  std::vector<float> v(n);
  for (float& x : v) x = dist(rng);
  return v;
}

void expect_same_durations(const std::map<std::string, double>& ms, double expected_ms) {
  ASSERT_EQ(ms.size(), 5u);
  for (const auto& [name, value] : ms) {
    EXPECT_NEAR(value, expected_ms, 20.0) << name;
  }
}

// Ten seconds in 10 ms buffers, in capture order; the microphone delivers
// nothing between `stall_from` and `stall_to` (samples) and then resumes at
// its true position.
void capture_with_mic_stall(DualChannelProcessor& p, size_t stall_from, size_t stall_to,
                            const std::vector<float>& mic, const std::vector<float>& far) {
  for (size_t at = 0; at + 480 <= far.size(); at += 480) {
    if (at < stall_from || at >= stall_to)
      p.push_mic(static_cast<int64_t>(at), slice(mic, at, 480));
    p.push_system(static_cast<int64_t>(at), stereo_of(slice(far, at, 480)));
  }
  p.flush();
}

TEST(DualChannelAlignmentTest, OneSecondMicrophoneStallKeepsEveryTrackTheSameLength) {
  TempDir dir;
  Tracks tracks(dir);
  DualChannelProcessor p(true, Enhancement::kAggressive);
  p.set_callbacks(tracks.callbacks());
  const auto far = white_noise(kRate * 10, 1);
  const auto mic = white_noise(kRate * 10, 2);
  capture_with_mic_stall(p, kRate * 3, kRate * 4, mic, far);
  expect_same_durations(tracks.close_and_measure(), 10000.0);
}

TEST(DualChannelAlignmentTest, StallLongerThanTheQueueKeepsTheTracksAligned) {
  // A six-second stall: the microphone's gap of silence overflows its queue
  // and the oldest second is dropped. A click after the stall must sit at the
  // same time in the raw and the processed microphone track.
  TempDir dir;
  Tracks tracks(dir);
  DualChannelProcessor p(false, Enhancement::kOff);
  p.set_callbacks(tracks.callbacks());
  const auto far = white_noise(kRate * 10, 3);
  std::vector<float> mic(kRate * 10, 0.0f);
  const size_t click = kRate * 8 + 4800;  // 8.1 s
  for (size_t i = 0; i < 480; ++i) mic[click + i] = 0.8f;
  capture_with_mic_stall(p, kRate * 1, kRate * 7, mic, far);
  expect_same_durations(tracks.close_and_measure(), 10000.0);
  EXPECT_EQ(p.snapshot_degraded_intervals().front().start_ms, 1000u);

  auto processed = WavReader::open(dir / "mic_processed.wav");
  ASSERT_TRUE(processed);
  size_t onset = 0;
  while (onset < processed->samples.size() && processed->samples[onset] < 16000) ++onset;
  EXPECT_NEAR(static_cast<double>(onset), static_cast<double>(click / 3), 16.0);  // within 1 ms
}

TEST(DualChannelAlignmentTest, RestartKeepsTheTracksOnTheCaptureTimeline) {
  TempDir dir;
  Tracks tracks(dir);
  DualChannelProcessor p(true, Enhancement::kMild);
  p.set_callbacks(tracks.callbacks());
  const auto far = white_noise(kRate * 4, 4);
  const auto mic = white_noise(kRate * 4, 5);
  // Two seconds, with the system audio 150 ms behind when the run is cut.
  push_pairs(p, mic, far, 0, kRate * 2);
  for (size_t at = kRate * 2; at < kRate * 2 + 7200; at += 480) {
    p.push_mic(static_cast<int64_t>(at), slice(mic, at, 480));
  }
  const int64_t base = p.prepare_for_restart();
  EXPECT_EQ(base, static_cast<int64_t>(kRate * 2 + 7200));
  // The next run starts at the base, as the timelines of both inputs do.
  push_pairs(p, mic, far, 0, kRate * 2, 480, base);
  p.flush();
  expect_same_durations(tracks.close_and_measure(), 4150.0);
}

// When one source's buffers reach the processor. Positions and times in samples.
struct SourcePlan {
  int64_t first = 0;    // the position of its first sample: no audio before
  int64_t arrives = 0;  // no buffer comes before this time (its first data was late)
  int64_t late = 0;     // each buffer comes this long after its last sample was captured
  int64_t block = 960;  // the buffer size
  int64_t hole_from = 0, hole_to = 0;  // positions it reports lost: nothing delivered

  bool has(int64_t position) const {
    return position >= first && (position < hole_from || position >= hole_to);
  }
};

// The source's signal where it delivered audio, zeros where it had none.
std::vector<float> delivered(const std::vector<float>& signal, int channels,
                             const SourcePlan& plan) {
  std::vector<float> out(signal.size(), 0.0f);
  for (size_t i = 0; i < signal.size(); ++i) {
    if (plan.has(static_cast<int64_t>(i / static_cast<size_t>(channels)))) out[i] = signal[i];
  }
  return out;
}

// Pushes both sources' buffers in the order they arrive under their plans.
void capture_as_planned(DualChannelProcessor& p, const std::vector<float>& mic,
                        const std::vector<float>& stereo, const SourcePlan& mic_plan,
                        const SourcePlan& system_plan) {
  struct Arrival {
    int64_t time;
    int source;  // 0 system, 1 microphone: system first at equal times
    int64_t position;
    int64_t frames;
  };
  std::vector<Arrival> arrivals;
  const auto total = static_cast<int64_t>(mic.size());
  for (int source : {0, 1}) {
    const SourcePlan& plan = source == 1 ? mic_plan : system_plan;
    for (int64_t at = plan.first; at < total;) {
      if (at >= plan.hole_from && at < plan.hole_to) {
        at = plan.hole_to;
        continue;
      }
      int64_t end = std::min(at + plan.block, total);
      if (at < plan.hole_from) end = std::min(end, plan.hole_from);
      arrivals.push_back({std::max(end + plan.late, plan.arrives), source, at, end - at});
      at = end;
    }
  }
  std::stable_sort(arrivals.begin(), arrivals.end(), [](const Arrival& a, const Arrival& b) {
    return a.time != b.time ? a.time < b.time : a.source < b.source;
  });
  for (const Arrival& a : arrivals) {
    const auto from = static_cast<size_t>(a.position), n = static_cast<size_t>(a.frames);
    if (a.source == 1) {
      p.push_mic(a.position, slice(mic, from, n));
    } else {
      p.push_system(a.position, slice(stereo, 2 * from, 2 * n));
    }
  }
  p.flush();
}

TEST(DualChannelAlignmentTest, TheMasterCarriesEveryFrameOfBothSourcesAtItsPlace) {
  constexpr int64_t kMs = 48;  // samples per millisecond
  struct Case {
    const char* name;
    SourcePlan mic, system;
    // Where degraded intervals may lie: where a source had no audio when the
    // microphone's frame was processed.
    std::vector<std::pair<uint64_t, uint64_t>> may_degrade;
  };
  const Case cases[] = {
      {"microphone's first data 0.5 s late", {.arrives = 500 * kMs}, {}, {}},
      {"microphone's first data 1.0 s late", {.arrives = 1000 * kMs}, {}, {}},
      {"microphone's first data 1.9 s late", {.arrives = 1900 * kMs}, {}, {}},
      {"microphone starts at 1.2 s, its first data 1.9 s late",
       {.first = 1200 * kMs, .arrives = 1900 * kMs},
       {},
       {{0, 1200}}},
      // The microphone's live frames wait at most 300 ms for their system
      // frames: the ones that went out before system audio came had no reference.
      {"system audio's first data 1.0 s late", {}, {.arrives = 1000 * kMs}, {{0, 1000}}},
      {"system audio starts at 2.8 s, as an idle monitor does",
       {},
       {.first = 2800 * kMs, .arrives = 2800 * kMs},
       {{0, 2800}}},
      {"system audio starts at 0.9 s, its first data 1.0 s late",
       {},
       {.first = 900 * kMs, .arrives = 1000 * kMs},
       {{0, 1000}}},
      {"the microphone reports a hole from 2.0 s to 2.5 s",
       {.hole_from = 2000 * kMs, .hole_to = 2500 * kMs},
       {},
       {{2000, 2500}}},
      {"system audio reports a hole from 2.0 s to 2.5 s",
       {},
       {.hole_from = 2000 * kMs, .hole_to = 2500 * kMs},
       {{2000, 2500}}},
      {"the microphone steadily 250 ms late", {.late = 250 * kMs}, {}, {}},
      {"system audio steadily 250 ms late", {}, {.late = 250 * kMs}, {}},
      // Padding put in at once ahead of the system audio must not send the
      // microphone's real frames out before their partners.
      {"microphone starts at 1.0 s in 100 ms buffers, system audio 250 ms late",
       {.first = 1000 * kMs, .block = 100 * kMs},
       {.late = 250 * kMs},
       {{0, 1000}}},
  };
  constexpr size_t kSeconds = 6;
  const auto mic = white_noise(kRate * kSeconds, 20);
  const auto far = white_noise(kRate * kSeconds, 21);
  const auto stereo = stereo_of(far);
  // The engine gives its output back late, as the real one does at level 0
  // and with noise suppression: the microphone must still be in its place.
  for (const int latency : {0, 382, 670}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", engine " + std::to_string(latency) + " samples late");
      TempDir dir;
      Tracks tracks(dir);
      FakeEngine* engine = nullptr;
      DualChannelProcessor p(true, Enhancement::kOff, fake_factory(&engine, latency));
      engine->gain = 1.0f;  // echo cancellation that leaves the microphone as it is
      p.set_callbacks(tracks.callbacks());
      capture_as_planned(p, mic, stereo, c.mic, c.system);
      expect_same_durations(tracks.close_and_measure(), kSeconds * 1000.0);

      const auto mic_had = delivered(mic, 1, c.mic);
      const auto system_had = delivered(stereo, 2, c.system);
      auto mic_raw = WavReader::open(dir / "mic_raw.wav");
      auto master = WavReader::open(dir / "master.wav");
      ASSERT_TRUE(mic_raw && master);
      ASSERT_EQ(mic_raw->samples.size(), mic.size());
      EXPECT_EQ(mic_raw->samples, pcm16::from_floats(mic_had));
      ASSERT_EQ(master->samples.size(), stereo.size());
      std::vector<float> mix(stereo.size());
      for (size_t i = 0; i < mix.size(); ++i) mix[i] = mic_had[i / 2] + system_had[i];
      const std::vector<int16_t> expected = pcm16::from_floats(mix);
      std::vector<uint64_t> wrong_ms;  // the 10 ms stretches where the master is not the mix
      for (size_t f = 0; f < kRate * kSeconds / 480; ++f) {
        const auto from = static_cast<std::ptrdiff_t>(f * 960);
        if (!std::equal(expected.begin() + from, expected.begin() + from + 960,
                        master->samples.begin() + from)) {
          wrong_ms.push_back(f * 10);
        }
      }
      EXPECT_TRUE(wrong_ms.empty()) << wrong_ms.size() << " stretches of 10 ms from "
                                    << (wrong_ms.empty() ? 0 : wrong_ms.front()) << " ms to "
                                    << (wrong_ms.empty() ? 0 : wrong_ms.back()) << " ms";
      for (const DegradedInterval& d : p.snapshot_degraded_intervals()) {
        const bool allowed = std::any_of(c.may_degrade.begin(), c.may_degrade.end(), [&](auto a) {
          return d.start_ms >= a.first && d.end_ms <= a.second;
        });
        EXPECT_TRUE(allowed) << "degraded [" << d.start_ms << ", " << d.end_ms << "]";
      }
    }
  }
}

// The lag (within ±`max_lag`) at which `y` matches `x` best over the `n`
// samples from `from`, and the normalised correlation there.
std::pair<int, double> best_lag(const std::vector<float>& x, const std::vector<float>& y,
                                size_t from, size_t n, int max_lag) {
  std::pair<int, double> best{0, -1.0};
  for (int lag = -max_lag; lag <= max_lag; ++lag) {
    double xy = 0.0, xx = 0.0, yy = 0.0;
    for (size_t i = from; i < from + n; ++i) {
      const auto j = static_cast<std::ptrdiff_t>(i) + lag;
      const double b = j >= 0 && j < static_cast<std::ptrdiff_t>(y.size()) ? y[j] : 0.0;
      xy += x[i] * b;
      xx += static_cast<double>(x[i]) * x[i];
      yy += b * b;
    }
    const double r = xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
    if (r > best.second) best = {lag, r};
  }
  return best;
}

// The 10 ms stretches (as "<ms>: lag <samples>, r <correlation>") where the
// track `y` does not carry `x` within `tolerance` samples of its place.
std::vector<std::string> misplaced_stretches(const std::vector<float>& x,
                                             const std::vector<float>& y, size_t rate,
                                             int tolerance) {
  std::vector<std::string> wrong;
  const size_t n = rate / 100;
  for (size_t from = 0; from + n <= std::min(x.size(), y.size()); from += n) {
    const auto [lag, r] = best_lag(x, y, from, n, static_cast<int>(rate / 50));  // ±20 ms
    if (std::abs(lag) > tolerance || r < 0.5) {
      wrong.push_back(std::to_string(from * 1000 / rate) + ": lag " + std::to_string(lag) + ", r " +
                      std::to_string(r));
    }
  }
  return wrong;
}

std::vector<float> floats_of(const std::vector<int16_t>& v, size_t channel = 0,
                             size_t channels = 1) {
  std::vector<float> f;
  for (size_t i = channel; i < v.size(); i += channels) f.push_back(v[i] / 32768.0f);
  return f;
}

TEST(DualChannelAlignmentTest, TheEchoCancelledMicrophoneStaysAtItsRawPlace) {
  // The real engine holds the end of every frame back. Whether a microphone
  // frame is paired or alone, and whether the engine ran on it or not, its
  // result must sit where its raw samples do, in the master and in the
  // processed track, and no stretch may be lost or said twice where pairing
  // begins or ends.
  constexpr int64_t kMs = 48;
  struct Case {
    const char* name;
    SourcePlan system;
  };
  const Case cases[] = {
      {"system audio starts at 2.8 s, as an idle monitor does",
       {.first = 2800 * kMs, .arrives = 2800 * kMs}},
      {"system audio drops out from 2.0 s to 3.0 s and comes back",
       {.hole_from = 2000 * kMs, .hole_to = 3000 * kMs}},
  };
  constexpr size_t kSeconds = 5;
  const auto mic = white_noise(kRate * kSeconds, 30);
  const auto stereo = stereo_of(white_noise(kRate * kSeconds, 31));
  for (const Enhancement level : {Enhancement::kOff, Enhancement::kMild}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", level " + std::to_string(static_cast<int>(level)));
      TempDir dir;
      Tracks tracks(dir);
      DualChannelProcessor p(true, level);
      ASSERT_TRUE(p.aec_active());
      p.set_callbacks(tracks.callbacks());
      capture_as_planned(p, mic, stereo, {}, c.system);
      expect_same_durations(tracks.close_and_measure(), kSeconds * 1000.0);

      auto mic_raw = WavReader::open(dir / "mic_raw.wav");
      auto system_raw = WavReader::open(dir / "system_raw.wav");
      auto processed = WavReader::open(dir / "mic_processed.wav");
      auto master = WavReader::open(dir / "master.wav");
      ASSERT_TRUE(mic_raw && system_raw && processed && master);
      ASSERT_EQ(master->samples.size(), system_raw->samples.size());
      // The microphone in the master: the master's left channel less the system audio's.
      std::vector<int16_t> mic_in_master(master->samples.size() / 2);
      for (size_t i = 0; i < mic_in_master.size(); ++i) {
        mic_in_master[i] =
            static_cast<int16_t>(master->samples[2 * i] - system_raw->samples[2 * i]);
      }
      const auto raw = floats_of(mic_raw->samples);
      const auto wrong_master = misplaced_stretches(raw, floats_of(mic_in_master), 48000, 48);
      EXPECT_TRUE(wrong_master.empty())
          << wrong_master.size() << " stretches of 10 ms misplaced in the master, first "
          << wrong_master.front() << ", last " << wrong_master.back();
      Decimator48to16 d;
      auto raw16 = d.decimate(raw);
      const auto wrong_16k = misplaced_stretches(raw16, floats_of(processed->samples), 16000, 16);
      EXPECT_TRUE(wrong_16k.empty())
          << wrong_16k.size() << " stretches of 10 ms misplaced in the processed track, first "
          << wrong_16k.front() << ", last " << wrong_16k.back();
    }
  }
}

// Mean power in dB of samples [from_ms, to_ms) of a 16 kHz track.
double span_db(const std::vector<float>& x, double from_ms, double to_ms) {
  const auto a = static_cast<size_t>(from_ms * 16), b = static_cast<size_t>(to_ms * 16);
  return kavro::testing::power_db(std::span(x).subspan(a, b - a));
}

std::vector<float> to_float(const std::vector<int16_t>& v) {
  std::vector<float> f(v.size());
  for (size_t i = 0; i < v.size(); ++i) f[i] = v[i] / 32767.0f;
  return f;
}

TEST(DualChannelAlignmentTest, EchoCancellerRemovesTheFarEndAndKeepsTheNearTalker) {
  KAVRO_REQUIRE_SPEECH_TOOLS();
  auto far = kavro::testing::speech(
      {.text = "The quarterly budget review is scheduled for Thursday afternoon in the main "
               "conference room. Please bring the updated sales figures and the hiring plan."});
  auto near = kavro::testing::speech(
      {.text = "Sorry, could you repeat the part about the hiring plan?", .voice = "en+f3"});
  ASSERT_TRUE(far.ok()) << far.error();
  ASSERT_TRUE(near.ok()) << near.error();
  // The microphone: the far end 50 ms late at -6 dB; half a second after the
  // far end stops, the near talker; then half a second of quiet.
  std::vector<float> mic = kavro::testing::delayed(*far, 2400, 0.5f);
  const size_t near_at = far->size() + kRate / 2;
  kavro::testing::mix_into(mic, *near, near_at);
  mic.resize(mic.size() + kRate / 2);
  std::vector<float> far_padded = *far;
  far_padded.resize(mic.size(), 0.0f);

  for (Enhancement level : {Enhancement::kOff, Enhancement::kAggressive}) {
    SCOPED_TRACE(static_cast<int>(level));
    DualChannelProcessor p(true, level);
    Recorder rec;
    p.set_callbacks(rec.callbacks());
    push_pairs(p, mic, far_padded, 0, mic.size());
    p.flush();
    EXPECT_EQ(p.snapshot_delay_hint_ms(), 50);  // the estimate does not overshoot
    const auto processed = to_float(rec.mic16.all());
    Decimator48to16 d;
    auto raw = d.decimate(mic);
    const auto tail = d.flush();
    raw.insert(raw.end(), tail.begin(), tail.end());
    // Less than one frame at the end stays pending and never comes out.
    ASSERT_LE(raw.size() - processed.size(), 160u);
    raw.resize(processed.size());

    // Echo only: from 2 s (the first estimate comes after 1 s) to the far end's last echo.
    const double echo_to = (static_cast<double>(far->size()) + 2400) / 48.0;
    const double reduction = span_db(raw, 2000, echo_to) - span_db(processed, 2000, echo_to);
    EXPECT_GE(reduction, 10.0) << "echo reduction " << reduction << " dB";
    // The near talker alone comes through at nearly the same level.
    const double near_from = static_cast<double>(near_at) / 48.0;
    const double near_to = near_from + static_cast<double>(near->size()) / 48.0;
    EXPECT_NEAR(span_db(processed, near_from, near_to), span_db(raw, near_from, near_to), 3.0);
  }
}

TEST(DualChannelAlignmentTest, TheRawMicrophoneSitsWhereTheMasterHasIt) {
  // Stamps need not fall on a millisecond, while a track is written by the
  // millisecond: a microphone whose first buffer, or a buffer after a gap,
  // started inside a millisecond went into its raw track up to 47 samples
  // early, and under load the master's 10 ms at a tone's start fell short of
  // the raw tracks' energy.
  struct Case {
    const char* name;
    int64_t first;   // position of the microphone's first buffer
    int64_t gap_at;  // the buffer whose stamp jumps (index), or -1
    int64_t gap;     // samples the stamp jumps by
  };
  const Case cases[] = {
      {"first buffer mid-frame, off the millisecond", 860, -1, 0},
      {"first buffer on a frame", 960, -1, 0},
      {"a gap of 30 samples", 960, 5, 30},
      {"a gap of 1000 samples", 0, 7, 1000},
      {"first buffer late and off the millisecond, then a gap", 5 * 480 + 47, 3, 95},
  };
  constexpr size_t kBuffer = 441;
  constexpr size_t kBuffers = 40;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    Tracks tracks(dir);
    DualChannelProcessor p(false, Enhancement::kOff);
    p.set_callbacks(tracks.callbacks());
    const auto mic = white_noise(kBuffer * kBuffers, 40);
    int64_t position = c.first;
    for (size_t b = 0; b < kBuffers; ++b) {
      if (static_cast<int64_t>(b) == c.gap_at) position += c.gap;
      p.push_mic(position,
                 std::vector<float>(mic.begin() + static_cast<ptrdiff_t>(b * kBuffer),
                                    mic.begin() + static_cast<ptrdiff_t>((b + 1) * kBuffer)));
      position += kBuffer;
    }
    p.push_system(0, std::vector<float>(static_cast<size_t>(2 * position), 0.0f));
    p.flush();
    tracks.close_and_measure();
    auto mic_raw = WavReader::open(dir / "mic_raw.wav");
    auto master = WavReader::open(dir / "master.wav");
    ASSERT_TRUE(mic_raw && master);
    size_t differ = 0, first = 0;
    const size_t n = std::min(mic_raw->samples.size(), master->samples.size() / 2);
    for (size_t i = 0; i < n; ++i) {
      if (mic_raw->samples[i] != master->samples[2 * i] && differ++ == 0) first = i;
    }
    EXPECT_EQ(differ, 0u) << "from sample " << first;
  }
}

}  // namespace
}  // namespace kavro::sonotap
