// sonotap/core/wav_stream_reader_test.cpp
// The streaming reader takes and refuses the same files as WavReader and reads
// the same samples, whatever the block size; a file cut short after open is a
// read failure, not a short track.
#include "sonotap/core/wav_stream_reader.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "sonotap/core/wav_reader.h"
#include "testing/temp_dir.h"

namespace kavro::sonotap {
namespace stream_reader_test {
namespace {

using kavro::testing::TempDir;

// Builds the two bytes low byte first, the little-endian order RIFF uses for every number; le32
// below is two of these, low half first.
std::string le16(uint16_t v) {
  return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}
std::string le32(uint32_t v) {
  return le16(static_cast<uint16_t>(v)) + le16(static_cast<uint16_t>(v >> 16));
}
// RIFF pads an odd body to an even length with one zero byte that the size field does not count,
// so the next chunk header starts on an even offset.
std::string riff_chunk(const std::string& id, const std::string& body) {
  std::string c = id + le32(static_cast<uint32_t>(body.size())) + body;
  if (body.size() % 2 == 1) c += '\0';
  return c;
}
// A 16-byte PCM format body: format tag 1, channels, rate, byte rate (rate × channels × bits / 8),
// block align (channels × bits / 8) and bits per sample.
std::string format_chunk(uint16_t channels, uint32_t rate, uint16_t bits) {
  return riff_chunk("fmt ", le16(1) + le16(channels) + le32(rate) +
                                le32(rate * channels * bits / 8) +
                                le16(static_cast<uint16_t>(channels * bits / 8)) + le16(bits));
}
std::string pcm_bytes(const std::vector<int16_t>& values) {
  std::string s;
  for (int16_t v : values) s += le16(static_cast<uint16_t>(v));
  return s;
}
// The RIFF size counts the 4-byte form id plus every chunk; `form` lets a case name a form other
// than WAVE.
std::string wave(const std::string& chunks, const char* form = "WAVE") {
  return "RIFF" + le32(static_cast<uint32_t>(chunks.size() + 4)) + form + chunks;
}
// Values step by 7 from `from`, e.g. ramp(3, -9000) gives -9000, -8993, -8986, so a sample read
// out of order or twice shows; ramp(3001, -9000) ends at 12000, inside int16 range.
std::vector<int16_t> ramp(int count, int from) {
  std::vector<int16_t> v(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) v[static_cast<size_t>(i)] = static_cast<int16_t>(from + i * 7);
  return v;
}

void write_bytes(const std::filesystem::path& path, const std::string& bytes) {
  kavro::testing::write_file(path, bytes);
}

// Reads the whole stream `block` samples at a time.
std::vector<int16_t> read_all_samples(WavStreamReader& r, size_t block) {
  std::vector<int16_t> all;
  std::vector<int16_t> buf(block);
  for (;;) {
    Result<size_t> got = r.read(buf);
    EXPECT_TRUE(got.ok()) << got.error();
    if (!got.ok()) return all;
    all.insert(all.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*got));
    // A short read ends the stream; when the track is an exact multiple of `block`, one more read
    // returning 0 ends it.
    if (*got < block) return all;
  }
}

TEST(WavStreamReaderTest, AgreesWithTheWholeFileReader) {
  const std::vector<int16_t> long_a = ramp(3001, -9000), long_b = ramp(777, 100);
  struct Case {
    const char* name;
    std::string bytes;
  };
  // The whole-file reader is the reference for every case: the stream reader must accept exactly
  // the files it accepts and return the same samples, so the labels below only sort the cases.
  const Case cases[] = {
      // Taken.
      {"plain", wave(format_chunk(2, 48000, 16) + riff_chunk("data", pcm_bytes(long_a)))},
      {"extra chunk before the format chunk",
       wave(riff_chunk("LIST", "abcde") + format_chunk(1, 16000, 16) +
            riff_chunk("data", pcm_bytes({7, 8, 9})))},
      {"data chunks are joined",
       wave(format_chunk(1, 48000, 16) + riff_chunk("data", pcm_bytes(long_a)) +
            riff_chunk("junk", "x") + riff_chunk("data", pcm_bytes(long_b)))},
      {"format chunk after the data",
       wave(riff_chunk("data", pcm_bytes(long_b)) + format_chunk(1, 8000, 16))},
      {"data size past the end is cut at the end",
       wave(format_chunk(1, 16000, 16) + "data" + le32(100000) + pcm_bytes(long_a))},
      {"odd byte of a data chunk is not a sample",
       wave(format_chunk(1, 16000, 16) + riff_chunk("data", pcm_bytes({5}) + "x") +
            riff_chunk("data", pcm_bytes({6})))},
      // Refused.
      {"44 bytes", wave(format_chunk(1, 16000, 16) + "data" + le32(0))},
      {"not WAVE", wave(format_chunk(1, 16000, 16) + riff_chunk("data", pcm_bytes({1})), "WAVX")},
      {"24-bit samples", wave(format_chunk(1, 16000, 24) + riff_chunk("data", pcm_bytes(long_b)))},
      {"no samples",
       wave(format_chunk(1, 16000, 16) + riff_chunk("data", "") + riff_chunk("pad ", "12345678"))},
      {"short format chunk",
       wave(riff_chunk("fmt ", "0123456789") + riff_chunk("data", pcm_bytes(long_b)))},
      {"no format chunk", wave(riff_chunk("data", pcm_bytes(long_b)))},
      {"zero channels", wave(format_chunk(0, 16000, 16) + riff_chunk("data", pcm_bytes(long_b)))},
      {"all-zero header", std::string(44, '\0') + pcm_bytes(long_b)},
      {"data size never written",
       wave(format_chunk(1, 16000, 16) + "data" + le32(0)) + pcm_bytes({1, 2, 3})},
      {"empty", ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = dir / "t.wav";
    write_bytes(path, c.bytes);
    std::optional<WavReader> whole = WavReader::open(path);
    // Block 3 does not divide a stereo frame, 960 is a typical block, and 100000 is larger than
    // any track here, so the whole track comes back in one read.
    for (size_t block : {1, 3, 960, 100000}) {
      SCOPED_TRACE(block);
      std::optional<WavStreamReader> stream = WavStreamReader::open(path);
      // ASSERT rather than EXPECT: if one reader refuses what the other accepts, the comparisons
      // below would use an empty optional.
      ASSERT_EQ(stream.has_value(), whole.has_value());
      if (!whole) continue;
      EXPECT_EQ(stream->sample_rate(), whole->sample_rate);
      EXPECT_EQ(stream->channels(), whole->channels);
      EXPECT_EQ(stream->sample_count(), whole->samples.size());
      EXPECT_EQ(stream->frame_count(), whole->frame_count());
      EXPECT_EQ(read_all_samples(*stream, block), whole->samples);
      std::vector<int16_t> more(4);
      // value_or(99) turns a failed read into 99, so a failure at the end cannot pass as the
      // expected 0.
      EXPECT_EQ(stream->read(more).value_or(99), 0u);  // stays at the end
    }
  }
}

TEST(WavStreamReaderTest, FileCutShortAfterOpenFailsTheRead) {
  TempDir dir;
  const auto path = dir / "t.wav";
  write_bytes(path,
              wave(format_chunk(1, 48000, 16) + riff_chunk("data", pcm_bytes(ramp(4000, 0)))));
  std::optional<WavStreamReader> stream = WavStreamReader::open(path);
  ASSERT_TRUE(stream);
  std::vector<int16_t> buf(1000);
  ASSERT_EQ(stream->read(buf).value_or(0), 1000u);
  // Keeps the header, 2000 samples and half of the next one; 1000 samples were read already, so
  // the next 1000 are whole and the read after them meets the cut.
  std::filesystem::resize_file(path, 44 + 2 * 2000 + 1);
  Result<size_t> got = stream->read(std::span(buf).first(1000));
  ASSERT_TRUE(got.ok());  // samples 1000..1999 are still there
  EXPECT_FALSE(stream->read(buf).ok());
}

TEST(WavStreamReaderTest, MissingFileOrFolderGivesNoReader) {
  TempDir dir;
  EXPECT_FALSE(WavStreamReader::open(dir / "none.wav"));
  // A directory opens as a path but is not a track, so it must give no reader.
  EXPECT_FALSE(WavStreamReader::open(dir.path()));
}

}  // namespace
}  // namespace stream_reader_test
}  // namespace kavro::sonotap
