// audio/wav_repair_test.cpp
#include "audio/wav_repair.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "audio/wav_test_bytes.h"
#include "testing/temp_dir.h"

namespace kavro::audio_contract::wav {
namespace {

using namespace test_bytes;
using ::kavro::testing::read_file;
using ::kavro::testing::TempDir;
using ::kavro::testing::write_file;

constexpr WavFormat kMic16k{"int", 16000, 1, 16};
constexpr WavFormat kMaster48kStereo{"int", 48000, 2, 16};

// The header fields that the tests check, read back from the file's bytes.
struct Header {
  std::uint32_t riff_size, fmt_size;
  std::uint16_t tag, channels;
  std::uint32_t rate, byte_rate;
  std::uint16_t block_align, bits;
  std::uint32_t data_size;
};

Header header_of(const std::string& b) {
  EXPECT_EQ(b.substr(0, 4), "RIFF");
  EXPECT_EQ(b.substr(8, 8), "WAVEfmt ");
  EXPECT_EQ(b.substr(36, 4), "data");
  return {u32_at(b, 4),  u32_at(b, 16), u16_at(b, 20), u16_at(b, 22), u32_at(b, 24),
          u32_at(b, 28), u16_at(b, 32), u16_at(b, 34), u32_at(b, 40)};
}

// Reads the first 44 bytes of a file that may be too large to read whole.
std::string head_of(const std::filesystem::path& path) {
  std::string out(44, '\0');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_EQ(::pread(fd, out.data(), out.size(), 0), 44);
  ::close(fd);
  return out;
}

TEST(CanonicalHeader, MatchesTheCaptureProgramsLayout) {
  const auto h = canonical_header(kMaster48kStereo, 1000);
  const std::string expected = std::string("RIFF") + le32(1036) + "WAVEfmt " + le32(16) + le16(1) +
                               le16(2) + le32(48000) + le32(192000) + le16(4) + le16(16) + "data" +
                               le32(1000);
  EXPECT_EQ(std::string(h.begin(), h.end()), expected);
  const auto f = canonical_header({"float", 48000, 1, 32}, 8);
  EXPECT_EQ(u16_at(std::string(f.begin(), f.end()), 20), 3);
}

TEST(CanonicalHeader, SizesSaturate) {
  for (std::uint64_t data : {4294967295ull - 36, 4294967295ull - 35, 4294967295ull, 1ull << 33}) {
    const auto h = canonical_header(kMic16k, data);
    const std::string b(h.begin(), h.end());
    const std::uint64_t want_data = std::min<std::uint64_t>(data, 4294967295ull);
    EXPECT_EQ(u32_at(b, 40), want_data) << data;
    EXPECT_EQ(u32_at(b, 4), std::min<std::uint64_t>(want_data + 36, 4294967295ull)) << data;
  }
}

class RepairTest : public ::testing::Test {
 protected:
  std::string unreadable() const { return "not a readable WAV: " + path_.string(); }

  TempDir dir_;
  std::filesystem::path path_ = dir_ / "mic.wav";
};

TEST_F(RepairTest, ZeroedHeaderIsRebuiltOnce) {
  const std::string samples = sample_bytes(3200);
  write_file(path_, std::string(44, '\0') + samples);

  auto inspected = inspect(path_);
  ASSERT_FALSE(inspected.ok());
  EXPECT_EQ(inspected.error(), unreadable());
  // The stale-size repair cannot read it, which is why the rebuild comes first.
  auto stale = repair_if_stale(path_);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error(), unreadable());

  auto rebuilt = rebuild_zeroed_header(path_, kMic16k);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
  EXPECT_TRUE(*rebuilt);
  const std::string bytes = read_file(path_);
  ASSERT_EQ(bytes.size(), 44 + samples.size());
  EXPECT_EQ(bytes.substr(44), samples);
  const Header h = header_of(bytes);
  EXPECT_EQ(h.data_size, 3200u);
  EXPECT_EQ(h.riff_size, 3236u);
  EXPECT_EQ(h.fmt_size, 16u);
  EXPECT_EQ(h.tag, 1);
  EXPECT_EQ(h.channels, 1);
  EXPECT_EQ(h.rate, 16000u);
  EXPECT_EQ(h.byte_rate, 32000u);
  EXPECT_EQ(h.block_align, 2);
  EXPECT_EQ(h.bits, 16);

  auto info = inspect(path_);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->format(), kMic16k);
  EXPECT_EQ(info->data_len, 3200u);

  auto again = rebuild_zeroed_header(path_, kMic16k);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(*again);
  auto not_stale = repair_if_stale(path_);
  ASSERT_TRUE(not_stale.ok());
  EXPECT_FALSE(*not_stale);
  EXPECT_EQ(read_file(path_), bytes);
}

TEST_F(RepairTest, HeaderOnlyZeroedFileGetsEmptySizes) {
  write_file(path_, std::string(44, '\0'));
  auto rebuilt = rebuild_zeroed_header(path_, kMic16k);
  ASSERT_TRUE(rebuilt.ok());
  EXPECT_TRUE(*rebuilt);
  const std::string bytes = read_file(path_);
  ASSERT_EQ(bytes.size(), 44u);
  EXPECT_EQ(header_of(bytes).data_size, 0u);
  EXPECT_EQ(header_of(bytes).riff_size, 36u);
}

TEST_F(RepairTest, RebuildLeavesShortOrNonZeroHeadersAlone) {
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"zeroed, shorter than a header", std::string(30, '\0')},
      {"empty", ""},
      {"one non-zero byte in the header", std::string(43, '\0') + "\x01" + sample_bytes(10)},
      {"a real header", pcm_file(1, 16000, sample_bytes(10), 999)},
  };
  for (const Case& c : cases) {
    write_file(path_, c.bytes);
    auto rebuilt = rebuild_zeroed_header(path_, kMic16k);
    ASSERT_TRUE(rebuilt.ok()) << c.name << ": " << rebuilt.error();
    EXPECT_FALSE(*rebuilt) << c.name;
    EXPECT_EQ(read_file(path_), c.bytes) << c.name;
  }
}

TEST_F(RepairTest, StaleSizesTakeTheTrueLength) {
  // A stereo 48 kHz file that claims more data than it holds, with a wrong byte
  // rate and block align as well: the format stays, the rest is recomputed.
  const std::string samples = sample_bytes(4800);
  std::string bytes = pcm_file(2, 48000, samples, 96000);
  bytes.replace(28, 4, le32(12345));
  bytes.replace(32, 2, le16(7));
  write_file(path_, bytes);

  auto info = inspect(path_);
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->data_len, 4800u);
  auto repaired = repair_if_stale(path_);
  ASSERT_TRUE(repaired.ok()) << repaired.error();
  EXPECT_TRUE(*repaired);
  const std::string after = read_file(path_);
  EXPECT_EQ(after.substr(44), samples);
  const Header h = header_of(after);
  EXPECT_EQ(h.data_size, 4800u);
  EXPECT_EQ(h.riff_size, 4836u);
  EXPECT_EQ(h.channels, 2);
  EXPECT_EQ(h.rate, 48000u);
  EXPECT_EQ(h.byte_rate, 192000u);
  EXPECT_EQ(h.block_align, 4);

  auto second = repair_if_stale(path_);
  ASSERT_TRUE(second.ok());
  EXPECT_FALSE(*second);
}

TEST_F(RepairTest, StaleRepairLeavesOtherFilesUntouched) {
  const std::string samples = sample_bytes(100);
  struct Case {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"sizes already match", pcm_file(1, 16000, samples)},
      {"32-bit float with wrong sizes", "RIFF" + le32(9999) + "WAVE" +
                                            chunk("fmt ", fmt_body(3, 1, 48000, 32)) + "data" +
                                            le32(9000) + samples},
      {"extensible integer, data after byte 44, wrong sizes",
       riff(chunk("fmt ", extensible_fmt_body(2, 48000, 16, 1)) + "data" + le32(9000) + samples)},
      {"LIST chunk before the data, wrong sizes",
       riff(chunk("fmt ", fmt_body(1, 1, 16000, 16)) + chunk("LIST", "INFOISFT") + "data" +
            le32(9000) + samples)},
  };
  for (const Case& c : cases) {
    write_file(path_, c.bytes);
    auto repaired = repair_if_stale(path_);
    ASSERT_TRUE(repaired.ok()) << c.name << ": " << repaired.error();
    EXPECT_FALSE(*repaired) << c.name;
    EXPECT_EQ(read_file(path_), c.bytes) << c.name;
  }
}

TEST_F(RepairTest, MissingFilesAreReportedAndNeverCreated) {
  const auto absent = dir_ / "absent.wav";
  const std::string enoent = "No such file or directory (os error 2)";
  EXPECT_EQ(repair_header(absent, kMic16k).message(), enoent);
  EXPECT_EQ(repair_if_stale(absent).error(), enoent);
  EXPECT_EQ(rebuild_zeroed_header(absent, kMic16k).error(), enoent);
  EXPECT_FALSE(std::filesystem::exists(absent));
}

TEST_F(RepairTest, RepairHeaderWritesOnlyTheFirst44Bytes) {
  std::string bytes = "garbage header that is not a WAV file at all" + sample_bytes(500);
  write_file(path_, bytes);
  ASSERT_TRUE(repair_header(path_, kMaster48kStereo).ok());
  const std::string after = read_file(path_);
  ASSERT_EQ(after.size(), bytes.size());
  EXPECT_EQ(after.substr(44), bytes.substr(44));
  EXPECT_EQ(header_of(after).data_size, bytes.size() - 44);
}

// A track past 4 GiB (sparse, so it costs no disk): both size fields saturate at
// 4294967295, whether the header was zeroed or stale.
TEST_F(RepairTest, SizesSaturateBeyond4GiB) {
  const off_t length = 4294967295ll + 44 + 4096;
  const std::string tail = sample_bytes(16);

  auto make_sparse = [&](const std::string& head) {
    write_file(path_, head);
    int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, length), 0);
    ASSERT_EQ(::pwrite(fd, tail.data(), tail.size(), length - 16), 16);
    ::close(fd);
  };
  auto tail_of = [&] {
    std::string out(16, '\0');
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(::pread(fd, out.data(), 16, length - 16), 16);
    ::close(fd);
    return out;
  };

  make_sparse(std::string(44, '\0'));
  auto rebuilt = rebuild_zeroed_header(path_, kMaster48kStereo);
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error();
  EXPECT_TRUE(*rebuilt);
  Header h = header_of(head_of(path_));
  EXPECT_EQ(h.data_size, 4294967295u);
  EXPECT_EQ(h.riff_size, 4294967295u);
  EXPECT_EQ(std::filesystem::file_size(path_), static_cast<std::uintmax_t>(length));
  EXPECT_EQ(tail_of(), tail);

  auto info = inspect(path_);
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->declared_data_len, 4294967295u);
  EXPECT_EQ(info->data_len, 4294967295u);

  make_sparse(pcm_file(2, 48000, "", 1000));
  auto repaired = repair_if_stale(path_);
  ASSERT_TRUE(repaired.ok()) << repaired.error();
  EXPECT_TRUE(*repaired);
  h = header_of(head_of(path_));
  EXPECT_EQ(h.data_size, 4294967295u);
  EXPECT_EQ(h.riff_size, 4294967295u);
  EXPECT_EQ(h.channels, 2);
  EXPECT_EQ(std::filesystem::file_size(path_), static_cast<std::uintmax_t>(length));
  EXPECT_EQ(tail_of(), tail);
}

// The live session's repair pass over a microphone-only capture that ended
// without closing its tracks: every track comes back with its true format.
TEST(RepairPass, MicrophoneOnlyCaptureFolder) {
  TempDir dir;
  const std::string mic = sample_bytes(3200), master = sample_bytes(9600);
  write_file(dir / "mic.wav", std::string(44, '\0') + mic);
  write_file(dir / "system.wav", std::string(44, '\0'));
  write_file(dir / "master.wav", std::string(44, '\0') + master);

  for (const char* name : {"mic.wav", "system.wav", "master.wav"}) {
    auto format = capture_track_format(name, dir.path());
    ASSERT_TRUE(format.has_value()) << name;
    auto rebuilt = rebuild_zeroed_header(dir / name, *format);
    ASSERT_TRUE(rebuilt.ok()) << name << ": " << rebuilt.error();
    EXPECT_TRUE(*rebuilt) << name;
  }
  auto info = inspect(dir / "master.wav");
  ASSERT_TRUE(info.ok()) << info.error();
  EXPECT_EQ(info->format(), (WavFormat{"int", 48000, 1, 16}));
  EXPECT_EQ(header_of(read_file(dir / "master.wav")).byte_rate, 96000u);
  EXPECT_EQ(read_file(dir / "master.wav").substr(44), master);
  EXPECT_EQ(inspect(dir / "mic.wav")->data_len, mic.size());
  EXPECT_EQ(inspect(dir / "system.wav")->data_len, 0u);
}

}  // namespace
}  // namespace kavro::audio_contract::wav
