// card/opus_decoder_test.cpp
#include "card/opus_decoder.h"

#include <gtest/gtest.h>
#include <opus/opus.h>

#include <fstream>
#include <iterator>

#include "base/process.h"
#include "base/system_library_test_support.h"
#include "card/opus_library.h"
#include "testing/card_opus_encoder.h"
#include "testing/require_tools.h"
#include "testing/temp_dir.h"

namespace kavro::card {
namespace {

// Reads the whole file as bytes. A missing file gives an empty string.
std::string read_all(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A library that cannot be opened, or is not libopus, is named: making a
// decoder then fails with that reason.
TEST(CardOpusDecoderTest, AMissingOrForeignLibraryIsNamed) {
  expect_loader_names_its_failures(load_opus_library, "The Opus library", "opus_decode");
}

TEST(CardOpusDecoderTest, WholeFramesOnly) {
  // Two frames: judging by the 12800 bytes for 160 frames below, each frame is 80 bytes.
  const std::vector<uint8_t> stream = kavro::testing::card_opus_stream(2);
  Result<CardOpusDecoder> d = CardOpusDecoder::create(true, 80);
  ASSERT_TRUE(d.ok()) << d.error();
  EXPECT_TRUE(d->push(std::span(stream.data(), 79)).empty());
  EXPECT_EQ(d->pending(), 79u);
  // The 80th byte completes the first frame: 640 mono samples, which is 40 ms at 16 kHz.
  EXPECT_EQ(d->push(std::span(stream.data() + 79, 1)).size(), 640u);
  EXPECT_EQ(d->pending(), 0u);
  // A push that starts on a frame boundary decodes the frame directly without pending bytes.
  EXPECT_EQ(d->push(std::span(stream.data() + 80, 80)).size(), 640u);
}

TEST(CardOpusDecoderTest, RealAudioIsNotSilent) {
  const std::vector<uint8_t> stream = kavro::testing::card_opus_stream(160);  // 12800 bytes
  Result<CardOpusDecoder> d = CardOpusDecoder::create(true, 80);
  ASSERT_TRUE(d.ok());
  std::vector<int16_t> pcm = d->push(stream);
  // 160 frames x 640 samples = 102400 samples, which is 6.4 s at 16 kHz.
  EXPECT_EQ(pcm.size(), 102400u);  // 6.4 s
  int peak = 0;
  for (int16_t s : pcm) peak = std::max(peak, std::abs(int{s}));
  // A peak above 2000 shows real decoding, not the silence used for refused frames.
  EXPECT_GT(peak, 2000);
}

// The decoder's samples are libopus's, frame by frame, each stereo pair
// averaged; however the bytes are cut into pushes.
TEST(CardOpusDecoderTest, SameSamplesAsLibopusFrameByFrameInAnyPieces) {
  const std::vector<uint8_t> stream = kavro::testing::card_opus_stream(50);
  int error = OPUS_OK;
  // A reference decoder built directly from libopus, with the same rate, channel count and
  // 1920-sample cap per channel.
  OpusDecoder* reference = opus_decoder_create(16000, 2, &error);
  ASSERT_EQ(error, OPUS_OK);
  std::vector<int16_t> expected;
  for (size_t pos = 0; pos + 80 <= stream.size(); pos += 80) {
    int16_t pcm[3840];
    const int n = opus_decode(reference, stream.data() + pos, 80, pcm, 1920, 0);
    ASSERT_GT(n, 0);
    for (int i = 0; i < n; ++i) {
      // The same averaging as decode_frame, rounded toward zero.
      expected.push_back(static_cast<int16_t>((int32_t{pcm[2 * i]} + pcm[2 * i + 1]) / 2));
    }
  }
  opus_decoder_destroy(reference);
  // Sizes of 1 and 37 do not divide 80, while 81 straddles a frame boundary, so pending frames are
  // completed at every offset.
  for (size_t piece : {size_t{1}, size_t{37}, size_t{80}, size_t{81}, size_t{160}, stream.size()}) {
    Result<CardOpusDecoder> d = CardOpusDecoder::create(true, 80);
    ASSERT_TRUE(d.ok());
    std::vector<int16_t> pcm;
    for (size_t pos = 0; pos < stream.size(); pos += piece) {
      const size_t n = std::min(piece, stream.size() - pos);
      std::vector<int16_t> more = d->push(std::span(stream.data() + pos, n));
      pcm.insert(pcm.end(), more.begin(), more.end());
    }
    EXPECT_EQ(pcm, expected) << "pieces of " << piece;
    // The stream holds whole frames only, so nothing is left pending.
    EXPECT_EQ(d->pending(), 0u);
  }
}

TEST(CardOpusDecoderTest, CorruptFramesBecomeSilence) {
  // A TOC byte of code 3 with a zero frame count is refused by libopus.
  std::vector<uint8_t> corrupt(80, 0);
  // An 80-byte frame that libopus refuses becomes 640 zero samples in both stereo and mono.
  corrupt[0] = 0x03;
  corrupt[1] = 0x00;
  for (bool stereo : {true, false}) {
    Result<CardOpusDecoder> d = CardOpusDecoder::create(stereo, 80);
    ASSERT_TRUE(d.ok());
    std::vector<int16_t> pcm = d->push(corrupt);
    EXPECT_EQ(pcm.size(), 640u) << stereo;
    EXPECT_TRUE(std::all_of(pcm.begin(), pcm.end(), [](int16_t s) { return s == 0; }));
  }
  // A frame size of 0 is taken as 1. Its refused frame gives min(1 / 2, 120) x 16 = 0 samples of
  // silence, so push returns nothing.
  Result<CardOpusDecoder> tiny = CardOpusDecoder::create(true, 0);  // taken as 1
  ASSERT_TRUE(tiny.ok());
  EXPECT_EQ(tiny->frame_size(), 1u);
  EXPECT_TRUE(tiny->push(std::vector<uint8_t>{0x03}).empty());
}

TEST(StereoToMono, Averages) {
  // The pairs give -3 / 2 = -1, 32767 and -32768 with no overflow. The lone 5 is dropped.
  std::vector<int16_t> in = {-3, 0, 32767, 32767, -32768, -32768, 5};
  EXPECT_EQ(stereo_to_mono(in), (std::vector<int16_t>{-1, 32767, -32768}));
}

TEST(WriteWav, EmptyAndHeader) {
  kavro::testing::TempDir dir;
  // No samples still gives a 44-byte header, with RIFF size 36 (0x24) and data size 0.
  ASSERT_TRUE(write_wav(dir.path() / "e.wav", {}).ok());
  const std::string empty = read_all(dir.path() / "e.wav");
  ASSERT_EQ(empty.size(), 44u);
  EXPECT_EQ(empty.substr(0, 4), "RIFF");
  EXPECT_EQ(empty.substr(4, 4), std::string("\x24\0\0\0", 4));
  EXPECT_EQ(empty.substr(8, 8), "WAVEfmt ");
  // Format 1, one channel, 16000 Hz (0x3e80), 32000 bytes per second (0x7d00), block align 2 and
  // 16 bits.
  EXPECT_EQ(empty.substr(20, 16),
            std::string("\x01\0\x01\0\x80\x3e\0\0\0\x7d\0\0\x02\0\x10\0", 16));
  EXPECT_EQ(empty.substr(36, 8), std::string("data\0\0\0\0", 8));

  std::vector<int16_t> samples = {1, -2};
  ASSERT_TRUE(write_wav(dir.path() / "s.wav", samples).ok());
  // A data size of 4 bytes, then 1 and -2 (0xfffe) written low byte first.
  EXPECT_EQ(read_all(dir.path() / "s.wav").substr(40), std::string("\x04\0\0\0\x01\0\xfe\xff", 8));

  Status missing = write_wav(dir.path() / "no" / "x.wav", samples);
  // A missing directory fails at open, and the error carries the system's text.
  EXPECT_EQ(missing.message(), "No such file or directory (os error 2)");
}

TEST(WriteWav, HundredFramesReadByFfprobe) {
  KAVRO_REQUIRE_PROGRAMS("ffprobe");
  kavro::testing::TempDir dir;
  Result<CardOpusDecoder> d = CardOpusDecoder::create(true, 80);
  ASSERT_TRUE(d.ok());
  std::vector<int16_t> pcm = d->push(kavro::testing::card_opus_stream(100));
  const auto wav = dir.path() / "card.wav";
  ASSERT_TRUE(write_wav(wav, pcm).ok());
  // 100 frames x 640 samples x 2 bytes + 44 = 128044 bytes, which is 4 s of audio.
  EXPECT_EQ(std::filesystem::file_size(wav), 128044u);
  ProcessOptions probe;
  probe.argv = {"ffprobe",
                "-v",
                "error",
                "-show_entries",
                "stream=sample_rate,channels:format=duration",
                "-of",
                "csv=p=0",
                wav.string()};
  Result<ProcessOutput> out = run_process(probe);
  ASSERT_TRUE(out.ok()) << out.error();
  // ffprobe reads 16000 Hz, one channel and 4 seconds from the header written above.
  EXPECT_EQ(out->stdout_text, "16000,1\n4.000000\n");
}

}  // namespace
}  // namespace kavro::card
