// sonotap/core/pcm_frame_assembler_test.cpp
#include "sonotap/core/pcm_frame_assembler.h"

#include <gtest/gtest.h>

#include <cstring>
#include <numeric>

namespace kavro::sonotap {
namespace {

std::vector<int16_t> ramp(size_t n, int16_t start = 1) {
  std::vector<int16_t> v(n);
  std::iota(v.begin(), v.end(), start);
  return v;
}

// (sequence, elapsedMs) of each frame.
std::vector<std::pair<uint64_t, uint64_t>> stamps(const std::vector<PCMFrame>& frames) {
  std::vector<std::pair<uint64_t, uint64_t>> v;
  for (const PCMFrame& f : frames) {
    EXPECT_EQ(f.samples.size(), 320u);
    v.emplace_back(f.sequence, f.elapsed_ms);
  }
  return v;
}

TEST(PCMFrameAssemblerTest, ChunksBecomeNumberedTimedFrames) {
  using Stamps = std::vector<std::pair<uint64_t, uint64_t>>;
  struct Chunk {
    size_t samples;
    uint64_t ms;
  };
  struct Case {
    const char* name;
    std::vector<Chunk> chunks;
    Stamps frames;
    size_t pending;
    size_t zeros_inserted;
  };
  const Case cases[] = {
      {"800 samples at 1000 ms", {{800, 1000}}, {{0, 1000}, {1, 1020}}, 160, 0},
      {"100 then 220 samples, the second 100/16 ms later", {{100, 0}, {220, 6}}, {{0, 0}}, 0, 0},
      {"a gap of 100 ms after one frame",
       {{320, 0}, {320, 100}},
       {{0, 0}, {1, 20}, {2, 40}, {3, 60}, {4, 80}, {5, 100}},
       0,
       1280},
      {"a gap of 19 ms inserts nothing", {{320, 0}, {320, 39}}, {{0, 0}, {1, 20}}, 0, 0},
      {"a gap opening after 61 s inserts nothing",
       {{320, 61000}, {320, 122500}},
       {{0, 61000}, {1, 61020}},
       0,
       0},
      {"a gap opening 61 s after the stream's start",
       {{320, 0}, {320, 61000}},
       {{0, 0}, {1, 20}},
       0,
       0},
      {"a chunk stamped before the stream's start", {{320, 500}, {160, 100}}, {{0, 500}}, 160, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PCMFrameAssembler a;
    std::vector<PCMFrame> frames;
    size_t given = 0;
    for (const Chunk& chunk : c.chunks) {
      auto out = a.append(ramp(chunk.samples), chunk.ms);
      frames.insert(frames.end(), out.begin(), out.end());
      given += chunk.samples;
    }
    EXPECT_EQ(stamps(frames), c.frames);
    EXPECT_EQ(a.pending_samples(), c.pending);
    EXPECT_EQ(frames.size() * 320 + a.pending_samples(), given + c.zeros_inserted);
  }
}

TEST(PCMFrameAssemblerTest, GapSilenceSitsBetweenTheChunks) {
  PCMFrameAssembler a;
  a.append(ramp(320), 0);
  const auto frames = a.append(ramp(320, 500), 100);
  ASSERT_EQ(frames.size(), 5u);
  for (size_t i = 0; i < 4; ++i) EXPECT_EQ(frames[i].samples, std::vector<int16_t>(320, 0));
  EXPECT_EQ(frames[4].samples, ramp(320, 500));
  EXPECT_EQ(frames[4].elapsed_ms, 100u);
}

TEST(PCMFrameAssemblerTest, FinishPadsTheLastFrame) {
  PCMFrameAssembler a;
  a.append(ramp(100), 0);
  const auto last = a.finish();
  ASSERT_EQ(last.size(), 1u);
  std::vector<int16_t> expected = ramp(100);
  expected.resize(320, 0);
  EXPECT_EQ(last[0].samples, expected);
  EXPECT_TRUE(a.finish().empty());
}

TEST(PCMFrameAssemblerTest, ContiguousStreamStartsAtZero) {
  PCMFrameAssembler a;
  EXPECT_EQ(stamps(a.append_contiguous(ramp(700))),
            (std::vector<std::pair<uint64_t, uint64_t>>{{0, 0}, {1, 20}}));
  // Later time stamps are measured from that start.
  EXPECT_EQ(stamps(a.append(ramp(320), 100)),
            (std::vector<std::pair<uint64_t, uint64_t>>{{2, 40}, {3, 60}, {4, 80}, {5, 100}}));
}

TEST(PCMFrameAssemblerTest, WireLayoutOfAFrame) {
  std::vector<int16_t> samples(320);
  samples[0] = 0x0102;
  samples[319] = -2;
  const auto bytes = encode_frame(1, 0x1122334455667788ULL, 1020, samples);
  ASSERT_EQ(bytes.size(), kFrameBytes);
  ASSERT_EQ(kFrameBytes, 659u);
  EXPECT_EQ(bytes[0], 1);
  const uint8_t sequence[8] = {0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
  EXPECT_EQ(std::memcmp(&bytes[1], sequence, 8), 0);
  const uint8_t elapsed[8] = {0xFC, 0x03, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(&bytes[9], elapsed, 8), 0);
  EXPECT_EQ(bytes[17], 0x80);  // 640
  EXPECT_EQ(bytes[18], 0x02);
  EXPECT_EQ(bytes[19], 0x02);  // first sample, little-endian
  EXPECT_EQ(bytes[20], 0x01);
  EXPECT_EQ(bytes[657], 0xFE);  // -2
  EXPECT_EQ(bytes[658], 0xFF);
}

}  // namespace
}  // namespace kavro::sonotap
