// audio/wav_inspect_test.cpp
#include "audio/wav_inspect.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "audio/wav_test_bytes.h"
#include "testing/temp_dir.h"

namespace kavro::audio_contract::wav {
namespace {

using namespace test_bytes;
using ::kavro::testing::TempDir;
using ::kavro::testing::write_file;

class InspectTest : public ::testing::Test {
 protected:
  Result<WavInfo> inspect_bytes(const std::string& bytes) {
    write_file(path_, bytes);
    return inspect(path_);
  }
  std::string unreadable() const { return "not a readable WAV: " + path_.string(); }

  TempDir dir_;
  std::filesystem::path path_ = dir_ / "track.wav";
};

TEST_F(InspectTest, CanonicalTrack) {
  auto info = inspect_bytes(pcm_file(1, 16000, sample_bytes(320)));
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->sample_format, "int");
  EXPECT_EQ(info->sample_rate, 16000u);
  EXPECT_EQ(info->channels, 1);
  EXPECT_EQ(info->bits_per_sample, 16);
  EXPECT_EQ(info->data_offset, 44u);
  EXPECT_EQ(info->data_len, 320u);
  EXPECT_EQ(info->declared_data_len, 320u);
}

TEST_F(InspectTest, MissingFileGivesTheSystemText) {
  auto info = inspect(dir_ / "absent.wav");
  ASSERT_FALSE(info.ok());
  EXPECT_EQ(info.error(), "No such file or directory (os error 2)");
}

// Files that are not WAV files, or whose header leaves no usable format or data
// chunk within the first 64 KiB.
TEST_F(InspectTest, UnreadableFiles) {
  const std::string fmt16 = chunk("fmt ", fmt_body(1, 1, 16000, 16));
  const std::string data = chunk("data", sample_bytes(64));
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"eleven bytes", std::string("RIFF\x24\0\0\0WAV", 11)},
      {"no RIFF magic", "RIFX" + riff(fmt16 + data).substr(4)},
      {"no WAVE magic", "RIFF" + le32(100) + "AVI " + fmt16 + data},
      {"magic but under 20 bytes", "RIFF" + le32(100) + "WAVEfmt "},
      {"all-zero header", std::string(44, '\0') + sample_bytes(100)},
      {"no format chunk", riff(data)},
      {"no data chunk", riff(fmt16 + chunk("LIST", "INFOxxxx"))},
      {"format chunk under 16 bytes",
       riff(chunk("fmt ", fmt_body(1, 1, 16000, 16).substr(0, 14)) + data)},
      {"RIFF size 0 hides the format chunk", riff(fmt16 + data, 0)},
      {"unsupported tag (ADPCM)", riff(chunk("fmt ", fmt_body(2, 1, 16000, 4)) + data)},
      {"zero channels", riff(chunk("fmt ", fmt_body(1, 0, 16000, 16)) + data)},
      {"zero sample rate", riff(chunk("fmt ", fmt_body(1, 1, 0, 16)) + data)},
      {"extensible with unknown sub-format",
       riff(chunk("fmt ", extensible_fmt_body(2, 48000, 24, 2)) + data)},
      {"extensible cut before the sub-format",
       riff(chunk("fmt ", extensible_fmt_body(2, 48000, 24, 1).substr(0, 24)) + data)},
      {"data chunk header beyond 64 KiB",
       riff(fmt16 + chunk("JUNK", std::string(65536, 'j')) + data)},
  };
  for (const Case& c : cases) {
    auto info = inspect_bytes(c.bytes);
    ASSERT_FALSE(info.ok()) << c.name;
    EXPECT_EQ(info.error(), unreadable()) << c.name;
  }
}

// How `data_len` follows from the declared size and the bytes present.
TEST_F(InspectTest, DataLengthFromDeclaredSizeAndFile) {
  struct Case {
    const char* name;
    std::uint32_t declared;
    std::uint64_t data_len;
  } cases[] = {
      {"declared matches", 200, 200},
      {"declared smaller than present", 150, 150},
      {"declared 0: everything to the end", 0, 200},
      {"declared beyond the file: what is present", 5000, 200},
      {"declared 4294967295 in a short file", 4294967295u, 200},
  };
  for (const Case& c : cases) {
    auto info = inspect_bytes(pcm_file(1, 16000, sample_bytes(200), c.declared));
    ASSERT_TRUE(info.ok()) << c.name << ": " << info.error();
    EXPECT_EQ(info->declared_data_len, c.declared) << c.name;
    EXPECT_EQ(info->data_len, c.data_len) << c.name;
  }
}

TEST_F(InspectTest, OddChunkPadByteAndListChunkAreSkipped) {
  // "JUNK" of 3 bytes is followed by a pad byte; "LIST" sits between "fmt " and
  // "data", as many editors write it.
  const std::string list_body = "INFO" + chunk("ISFT", "Lavf59.27.100");  // odd inner size
  const std::string bytes = riff(chunk("JUNK", "abc") + chunk("fmt ", fmt_body(1, 2, 48000, 16)) +
                                 chunk("LIST", list_body) + chunk("data", sample_bytes(400)));
  auto info = inspect_bytes(bytes);
  ASSERT_TRUE(info.ok()) << info.error();
  const std::uint64_t expected_offset = 12 + (8 + 3 + 1) + (8 + 16) + (8 + list_body.size()) + 8;
  EXPECT_EQ(info->data_offset, expected_offset);
  EXPECT_EQ(bytes.substr(info->data_offset, 4), sample_bytes(4));
  EXPECT_EQ(info->channels, 2);
  EXPECT_EQ(info->sample_rate, 48000u);
  EXPECT_EQ(info->data_len, 400u);
}

TEST_F(InspectTest, FloatAndExtensibleFormats) {
  const std::string data = chunk("data", sample_bytes(96));
  struct Case {
    const char* name;
    std::string fmt;
    std::string_view sample_format;
    std::uint16_t bits;
  } cases[] = {
      {"IEEE float", fmt_body(3, 1, 48000, 32), "float", 32},
      {"extensible integer", extensible_fmt_body(2, 48000, 24, 1), "int", 24},
      {"extensible float", extensible_fmt_body(2, 48000, 32, 3), "float", 32},
  };
  for (const Case& c : cases) {
    auto info = inspect_bytes(riff(chunk("fmt ", c.fmt) + data));
    ASSERT_TRUE(info.ok()) << c.name << ": " << info.error();
    EXPECT_EQ(info->sample_format, c.sample_format) << c.name;
    EXPECT_EQ(info->bits_per_sample, c.bits) << c.name;
    EXPECT_EQ(info->data_offset, 12u + 8 + c.fmt.size() + 8) << c.name;
  }
}

TEST_F(InspectTest, LaterChunksReplaceEarlierOnes) {
  const std::string bytes =
      riff(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("data", sample_bytes(10)) +
           chunk("fmt ", fmt_body(1, 2, 44100, 16)) + chunk("data", sample_bytes(20)));
  auto info = inspect_bytes(bytes);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->sample_rate, 44100u);
  EXPECT_EQ(info->channels, 2);
  EXPECT_EQ(info->data_offset, bytes.size() - 20);
  EXPECT_EQ(info->data_len, 20u);
}

TEST_F(InspectTest, ReadsOnlyTheFirst64KiBOfALongTrack) {
  // 1 MiB of samples after a canonical header: the walk stops at the data
  // chunk's body, and data_len covers the whole file.
  auto info = inspect_bytes(pcm_file(2, 48000, sample_bytes(1 << 20)));
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->data_len, 1u << 20);
}

TEST(CaptureTrackFormat, FixedTracks) {
  TempDir dir;
  struct Case {
    const char* name;
    std::uint32_t rate;
    std::uint16_t channels;
  } cases[] = {
      {"mic.wav", 16000, 1},     {"system.wav", 16000, 1},     {"mic_processed.wav", 16000, 1},
      {"mic_raw.wav", 48000, 1}, {"system_raw.wav", 48000, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(capture_track_format(c.name, dir.path()), (WavFormat{"int", c.rate, c.channels, 16}))
        << c.name;
  }
  for (const char* other : {"notes.wav", "MIC.wav", "master.WAV", "mic.wav ", ""}) {
    EXPECT_EQ(capture_track_format(other, dir.path()), std::nullopt) << other;
  }
}

// The master track is stereo beside a dual-channel capture's tracks, and in a
// single-source folder only when system audio was captured ("system.wav" holds
// samples); a microphone-only capture leaves a 44-byte "system.wav" beside its
// mono master.
TEST(CaptureTrackFormat, MasterChannelRule) {
  struct Case {
    const char* name;
    std::vector<std::pair<const char*, std::size_t>> siblings;  // name, size
    std::uint16_t channels;
  } cases[] = {
      {"alone", {}, 1},
      {"dual-channel folder",
       {{"mic_processed.wav", 44}, {"mic_raw.wav", 44}, {"system.wav", 44}},
       2},
      {"processed microphone track, even empty", {{"mic_processed.wav", 0}}, 2},
      {"raw microphone track", {{"mic_raw.wav", 1000}}, 2},
      {"system audio captured", {{"mic.wav", 44}, {"system.wav", 44 + 3200}}, 2},
      {"microphone only: 44-byte system track", {{"mic.wav", 44 + 3200}, {"system.wav", 44}}, 1},
      {"system track of 0 bytes", {{"system.wav", 0}}, 1},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir / "master.wav", std::string(44, '\0'));
    for (const auto& [name, size] : c.siblings) write_file(dir / name, std::string(size, '\0'));
    EXPECT_EQ(capture_track_format("master.wav", dir.path()),
              (WavFormat{"int", 48000, c.channels, 16}))
        << c.name;
  }
}

TEST(CaptureTrackFormat, ASiblingOfAnyKindCounts) {
  TempDir dir;
  std::filesystem::create_directory(dir / "mic_raw.wav");
  EXPECT_EQ(capture_track_format("master.wav", dir.path())->channels, 2);
}

}  // namespace
}  // namespace kavro::audio_contract::wav
