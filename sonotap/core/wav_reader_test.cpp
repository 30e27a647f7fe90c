// sonotap/core/wav_reader_test.cpp
#include "sonotap/core/wav_reader.h"

#include <gtest/gtest.h>

#include <cstring>

#include "sonotap/core/wav_writer.h"
#include "testing/temp_dir.h"

namespace kavro::sonotap {
namespace {

using kavro::testing::TempDir;

// Little builders for chunked files.
std::string u16(uint16_t v) {
  return std::string{static_cast<char>(v & 0xff), static_cast<char>(v >> 8)};
}
std::string u32(uint32_t v) {
  return u16(static_cast<uint16_t>(v)) + u16(static_cast<uint16_t>(v >> 16));
}
std::string chunk(const std::string& id, const std::string& body) {
  std::string c = id + u32(static_cast<uint32_t>(body.size())) + body;
  if (body.size() % 2 == 1) c += '\0';
  return c;
}
std::string fmt(uint16_t channels, uint32_t rate, uint16_t bits) {
  return chunk("fmt ", u16(1) + u16(channels) + u32(rate) + u32(rate * channels * bits / 8) +
                           u16(static_cast<uint16_t>(channels * bits / 8)) + u16(bits));
}
std::string samples(std::initializer_list<int16_t> values) {
  std::string s;
  for (int16_t v : values) s += u16(static_cast<uint16_t>(v));
  return s;
}
std::string riff(const std::string& chunks, const char* wave = "WAVE") {
  return "RIFF" + u32(static_cast<uint32_t>(chunks.size() + 4)) + wave + chunks;
}
std::optional<WavReader> parse(const std::string& bytes) {
  return WavReader::parse(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
}

TEST(WavReaderTest, ReadsWhatTheWriterWrote) {
  TempDir dir;
  auto w = WavWriter::create(dir / "s.wav", 48000, 2);
  ASSERT_TRUE(w.ok());
  const std::vector<int16_t> values = {1, -2, 3, -4, 32767, -32768};
  ASSERT_TRUE((*w)->write(values, 0).ok());
  ASSERT_TRUE((*w)->close().ok());
  auto r = WavReader::open(dir / "s.wav");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->sample_rate, 48000);
  EXPECT_EQ(r->channels, 2);
  EXPECT_EQ(r->samples, values);
  EXPECT_EQ(r->frame_count(), 3u);
}

TEST(WavReaderTest, AcceptedLayouts) {
  struct Case {
    const char* name;
    std::string bytes;
    int channels;
    std::vector<int16_t> samples;
  };
  const Case cases[] = {
      {"extra chunk before the format chunk",
       riff(chunk("LIST", "abcde") + fmt(1, 16000, 16) + chunk("data", samples({7, 8, 9}))),
       1,
       {7, 8, 9}},
      {"two data chunks are joined",
       riff(fmt(2, 48000, 16) + chunk("data", samples({1, 2})) + chunk("junk", "x") +
            chunk("data", samples({3, 4}))),
       2,
       {1, 2, 3, 4}},
      {"data size past the end is cut at the end",
       riff(fmt(1, 16000, 16) + "data" + u32(1000) + samples({5, 6, 7})),
       1,
       {5, 6, 7}},
      {"odd byte of a data chunk is not a sample",
       riff(fmt(1, 16000, 16) + chunk("data", samples({5}) + "x") + chunk("data", samples({6}))),
       1,
       {5, 6}},
      {"format tag is not examined",
       riff(chunk("fmt ", u16(3) + u16(1) + u32(8000) + u32(16000) + u16(2) + u16(16)) +
            chunk("data", samples({1, 1, 1}))),
       1,
       {1, 1, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parse(c.bytes);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->channels, c.channels);
    EXPECT_EQ(r->samples, c.samples);
  }
}

TEST(WavReaderTest, RejectedFiles) {
  const std::string good_body = fmt(1, 16000, 16) + chunk("data", samples({1, 2, 3, 4}));
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"44 bytes", riff(fmt(1, 16000, 16) + "data" + u32(0))},
      {"not WAVE", riff(good_body, "WAVX")},
      {"not RIFF", "RIFX" + riff(good_body).substr(4)},
      {"24-bit samples", riff(fmt(1, 16000, 24) + chunk("data", samples({1, 2, 3, 4})))},
      {"no samples", riff(fmt(1, 16000, 16) + chunk("data", "") + chunk("pad ", "12345678"))},
      {"short format chunk", riff(chunk("fmt ", "0123456789") + chunk("data", samples({1, 2})))},
      {"no format chunk", riff(chunk("data", samples({1, 2, 3, 4, 5, 6, 7, 8})))},
      {"zero channels", riff(fmt(0, 16000, 16) + chunk("data", samples({1, 2, 3, 4})))},
      {"zero rate", riff(fmt(1, 0, 16) + chunk("data", samples({1, 2, 3, 4})))},
      {"all-zero header", std::string(44, '\0') + samples({1, 2, 3, 4})},
      {"data size never written", riff(fmt(1, 16000, 16) + "data" + u32(0)) + samples({1, 2, 3})},
      {"empty", ""},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(parse(c.bytes)) << c.name;
  }
}

TEST(WavReaderTest, MissingFileGivesNoReader) {
  TempDir dir;
  EXPECT_FALSE(WavReader::open(dir / "none.wav"));
  EXPECT_FALSE(WavReader::open(dir.path()));  // a folder
}

}  // namespace
}  // namespace kavro::sonotap
