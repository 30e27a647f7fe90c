// sonotap/core/wav_writer_test.cpp
#include "sonotap/core/wav_writer.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <chrono>
#include <cstring>
#include <iostream>

#include "testing/temp_dir.h"

namespace kavro::sonotap {
namespace {

using kavro::testing::read_file;
using kavro::testing::TempDir;

// The default start of 1 keeps the values nonzero, so they cannot be mistaken for inserted
// silence.
std::vector<int16_t> ramp_samples(size_t n, int16_t start = 1) {
  std::vector<int16_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<int16_t>(start + static_cast<int>(i));
  return v;
}

std::unique_ptr<WavWriter> make(const std::filesystem::path& path, uint32_t rate, uint16_t ch) {
  auto writer = WavWriter::create(path, rate, ch);
  EXPECT_TRUE(writer.ok()) << writer.error();
  return std::move(writer).value();
}

// The samples after the 44-byte header.
std::vector<int16_t> body(const std::string& bytes) {
  // Reads the samples in host byte order, which matches the file only on little-endian hosts; the
  // file must be at least 44 bytes long.
  std::vector<int16_t> v((bytes.size() - 44) / 2);
  std::memcpy(v.data(), bytes.data() + 44, v.size() * 2);
  return v;
}

// Host byte order, like body().
uint32_t u32_at(const std::string& bytes, size_t offset) {
  uint32_t v;
  std::memcpy(&v, bytes.data() + offset, 4);
  return v;
}

TEST(WavWriterTest, HeaderBytesOfAStereoTrack) {
  TempDir dir;
  auto w = make(dir / "a.wav", 48000, 2);
  ASSERT_TRUE(w->write(ramp_samples(6), 0).ok());
  ASSERT_TRUE(w->close().ok());
  const std::string bytes = read_file(dir / "a.wav");
  // RIFF size 48 = 36 + 12; rate 48000 = 0xBB80 and byte rate 192000 = 0x02EE00, low byte first;
  // block align 4; data size 12 = 6 samples × 2 bytes.
  const unsigned char expected[44] = {'R', 'I', 'F',  'F',  48,  0,   0,    0,    'W',  'A', 'V',
                                      'E', 'f', 'm',  't',  ' ', 16,  0,    0,    0,    1,   0,
                                      2,   0,   0x80, 0xBB, 0,   0,   0x00, 0xEE, 0x02, 0,   4,
                                      0,   16,  0,    'd',  'a', 't', 'a',  12,   0,    0,   0};
  ASSERT_EQ(bytes.size(), 56u);
  EXPECT_EQ(std::memcmp(bytes.data(), expected, 44), 0);
  EXPECT_EQ(body(bytes), ramp_samples(6));
}

TEST(WavWriterTest, PositionedWritesFillGapsAndAppendLateBlocks) {
  struct Case {
    const char* name;
    uint32_t rate;
    uint16_t channels;
    size_t first_values;
    uint64_t second_ms;
    uint64_t zero_values;  // silence between the blocks
  };
  // Stereo case: 960 values are 480 frames; 15 ms at 48 kHz is frame 720, so 240 frames (480
  // values) of silence come between. The late case's 5 ms is frame 80, already behind the 320
  // written frames.
  const Case cases[] = {
      {"gap of 20 ms at 16 kHz", 16000, 1, 320, 40, 320},
      {"no gap at 16 kHz", 16000, 1, 320, 10, 0},
      {"late block appended unchanged", 16000, 1, 320, 5, 0},
      {"gap at 48 kHz stereo", 48000, 2, 960, 15, 480},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto w = make(dir / "t.wav", c.rate, c.channels);
    ASSERT_TRUE(w->write(ramp_samples(c.first_values), 0).ok());
    ASSERT_TRUE(w->write(ramp_samples(c.first_values, 1000), c.second_ms).ok());
    std::vector<int16_t> expected = ramp_samples(c.first_values);
    expected.insert(expected.end(), c.zero_values, 0);
    const auto second = ramp_samples(c.first_values, 1000);
    expected.insert(expected.end(), second.begin(), second.end());
    // sample_frames counts frames, not values, so the total is divided by the channel count.
    EXPECT_EQ(w->sample_frames(), expected.size() / c.channels);
    ASSERT_TRUE(w->close().ok());
    EXPECT_EQ(body(read_file(dir / "t.wav")), expected);
  }
}

TEST(WavWriterTest, FirstBlockAtFiveMsStartsWithSilence) {
  TempDir dir;
  auto w = make(dir / "t.wav", 48000, 2);
  ASSERT_TRUE(w->write(ramp_samples(960), 5).ok());
  // 5 ms at 48 kHz is frame 240, so 240 frames of silence come before the 960 values, which are
  // 480 stereo frames.
  EXPECT_EQ(w->sample_frames(), 240u + 480u);
  ASSERT_TRUE(w->close().ok());
  const auto samples = body(read_file(dir / "t.wav"));
  // 240 × 2 silent values + 960 sample values = 1440, the first 480 of them zero.
  ASSERT_EQ(samples.size(), 1440u);
  EXPECT_EQ(std::vector<int16_t>(samples.begin(), samples.begin() + 480),
            std::vector<int16_t>(480, 0));
}

TEST(WavWriterTest, EmptyTrackAndCloseTwice) {
  TempDir dir;
  auto w = make(dir / "e.wav", 16000, 0);  // 0 channels are taken as 1
  EXPECT_EQ(w->channels(), 1);
  ASSERT_TRUE(w->close().ok());
  const std::string first = read_file(dir / "e.wav");
  ASSERT_EQ(first.size(), 44u);
  // An empty track still gets a full header: RIFF size 36 and data size 0.
  EXPECT_EQ(u32_at(first, 4), 36u);
  EXPECT_EQ(u32_at(first, 40), 0u);
  // Writes after close are ignored, and a second close writes nothing.
  EXPECT_TRUE(w->write(ramp_samples(10), 0).ok());
  EXPECT_TRUE(w->write_contiguous(ramp_samples(10)).ok());
  EXPECT_TRUE(w->close().ok());
  // The bytes are unchanged, so the second close did not write the header again.
  EXPECT_EQ(read_file(dir / "e.wav"), first);
}

TEST(WavWriterTest, NeverClosedLeavesZeroHeaderAndSamples) {
  TempDir dir;
  {
    auto w = make(dir / "n.wav", 16000, 1);
    ASSERT_TRUE(w->write(ramp_samples(100), 0).ok());
    ASSERT_TRUE(w->write_contiguous(ramp_samples(5)).ok());
  }
  const std::string bytes = read_file(dir / "n.wav");
  // 100 + 5 samples at 2 bytes each.
  ASSERT_EQ(bytes.size(), 44u + 210u);
  EXPECT_EQ(bytes.substr(0, 44), std::string(44, '\0'));
  auto expected = ramp_samples(100);
  const auto tail = ramp_samples(5);
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(body(bytes), expected);
}

TEST(WavWriterTest, ReplacesAnExistingFile) {
  TempDir dir;
  kavro::testing::write_file(dir / "r.wav", std::string(5000, 'x'));
  auto w = make(dir / "r.wav", 16000, 1);
  ASSERT_TRUE(w->close().ok());
  // The create call truncates, so none of the 5000 old bytes are left after the header.
  EXPECT_EQ(read_file(dir / "r.wav").size(), 44u);
}

TEST(WavWriterTest, CreateFailsWithTheSystemError) {
  TempDir dir;
  auto w = WavWriter::create(dir / "missing" / "t.wav", 16000, 1);
  ASSERT_FALSE(w.ok());
  // The error text comes from os_error: the system message followed by the errno number.
  EXPECT_EQ(w.error(), "No such file or directory (os error 2)");
}

TEST(WavWriterTest, HeaderSaturatesAt32Bits) {
  // 3 << 31 frames is more than 2^32, so both size fields saturate at the 32-bit maximum.
  const auto h = WavWriter::header(uint64_t{3} << 31, 48000, 2);
  uint32_t data, riff;
  std::memcpy(&riff, h.data() + 4, 4);
  std::memcpy(&data, h.data() + 40, 4);
  EXPECT_EQ(data, 4294967295u);
  EXPECT_EQ(riff, 4294967295u);
}

// Each block is in the file when its call returns, while the writer is still
// open (a killed capture keeps it): a gap's silence, a late block and a large
// block alike.
TEST(WavWriterTest, EachBlockIsInTheFileWhenItsCallReturns) {
  struct Block {
    size_t values;
    uint64_t ms;
  };
  // 16 kHz mono: a gap of 20 ms, a late block, a large block, then one after a gap.
  const Block blocks[] = {{320, 0}, {320, 40}, {160, 45}, {3200, 70}, {320, 300}};
  TempDir dir;
  auto w = make(dir / "open.wav", 16000, 1);
  std::vector<int16_t> expected;
  for (size_t i = 0; i < std::size(blocks); ++i) {
    const Block& b = blocks[i];
    const auto samples = ramp_samples(b.values, static_cast<int16_t>(100 * i));
    // Pads the expectation with silence up to the block's target frame; a target behind the end
    // changes nothing.
    expected.resize(std::max(expected.size(), static_cast<size_t>(b.ms * 16)), 0);
    expected.insert(expected.end(), samples.begin(), samples.end());
    ASSERT_TRUE(w->write(samples, b.ms).ok());
    const std::string bytes = read_file(dir / "open.wav");
    // While the writer is open the header stays zero, even though every sample is already in the
    // file.
    EXPECT_EQ(bytes.substr(0, 44), std::string(44, '\0')) << "block " << i;
    EXPECT_EQ(body(bytes), expected) << "block " << i;
    EXPECT_EQ(w->sample_frames(), expected.size());
  }
  const auto tail = ramp_samples(7, 9000);
  ASSERT_TRUE(w->write_contiguous(tail).ok());
  expected.insert(expected.end(), tail.begin(), tail.end());
  EXPECT_EQ(body(read_file(dir / "open.wav")), expected);
}

// A file-size limit makes the writes fail for real (EFBIG). The writer runs in
// a forked child process so that the limit does not touch other tests; the child
// reports on stderr what it saw.
void write_track_beyond_the_limit(const std::filesystem::path& path) {
  // Without this SIGXFSZ would kill the child; ignored, the write fails with EFBIG instead.
  signal(SIGXFSZ, SIG_IGN);
  // Room for the header and exactly 320 mono samples (640 bytes).
  const rlimit limit{44 + 640, 44 + 640};
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
  auto created = WavWriter::create(path, 16000, 1);
  if (!created.ok()) _exit(3);
  auto& w = *created;
  const Status first = w->write(ramp_samples(320), 0);    // fits
  // Frame 320 is the current end, so there is no gap; the write fails with no bytes written and no
  // frames counted.
  const Status second = w->write(ramp_samples(320), 20);  // beyond the limit
  // Frame 640 needs 320 frames of silence, which fail to write; report_locked returns ok because a
  // failure was already reported.
  const Status third = w->write(ramp_samples(320), 40);   // fails again, not reported
  // The header write at offset 0 stays inside the limit, so close succeeds.
  const Status closed = w->close();
  std::cerr << "first=[" << first.message() << "] second=[" << second.message() << "] third=["
            << third.message() << "] close=[" << closed.message()
            << "] frames=" << w->sample_frames() << std::endl;
  _exit(0);
}

TEST(WavWriterDeathTest, WriteFailuresAreCountedOutAndReportedOnce) {
  // Fast style runs the statement in a forked copy of this process, so the child uses the same
  // temporary folder, already created.
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
  TempDir dir;
  const auto path = dir / "full.wav";
  EXPECT_EXIT(write_track_beyond_the_limit(path), ::testing::ExitedWithCode(0),
              "first=\\[\\] second=\\[File too large \\(os error 27\\)\\] third=\\[\\] "
              "close=\\[\\] frames=320");
  // The header states only the frames that reached the file.
  const std::string bytes = read_file(path);
  ASSERT_EQ(bytes.size(), 44u + 640u);
  EXPECT_EQ(bytes.substr(0, 4), "RIFF");
  // The header was written by close() and gives only the 320 frames that were counted.
  EXPECT_EQ(u32_at(bytes, 40), 640u);
  EXPECT_EQ(body(bytes), ramp_samples(320));
}

}  // namespace
}  // namespace kavro::sonotap
