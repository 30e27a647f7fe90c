// live/playback_file_test.cpp
// The playback file of a saved session (copy, mix, choice by length) checked
// with ffprobe, and the header repair of crashed capture tracks.
#include "live/playback_file.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "live/recording_test_support.h"
#include "testing/log_capture.h"
#include "testing/require_tools.h"

namespace kavro::live {
namespace {

using namespace test;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Each test gets its own temporary folder; tracks are written there and the playback file always
// goes to `out.wav` beside them.
class PlaybackFileTest : public ::testing::Test {
 protected:
  fs::path at(const std::string& name) const { return dir_ / name; }
  // Passes a track's path only when its flag is set and nullopt otherwise, so a test can leave a
  // track out even when its file exists.
  Status build(bool master, bool mic, bool system) {
    auto opt = [this](bool given, const char* name) -> std::optional<fs::path> {
      if (!given) return std::nullopt;
      return at(name);
    };
    return build_playback_wav(opt(master, "master.wav"), opt(mic, "mic.wav"),
                              opt(system, "system.wav"), at("out.wav"));
  }
  testing::TempDir dir_;
};

// Mono 16-bit tracks of equal length: 30000+10000=40000 clamps to 32767, -30000-10000=-40000
// clamps to -32768, 100-300=-200 and 7-7=0 pass unchanged.
TEST_F(PlaybackFileTest, MixesSampleBySampleWithSaturation) {
  KAVRO_REQUIRE_PROGRAMS("ffprobe");
  write_wav16(at("mic.wav"), 16000, 1, {30000, -30000, 100, 7});
  write_wav16(at("system.wav"), 16000, 1, {10000, -10000, -300, -7});
  ASSERT_TRUE(build(false, true, true).ok());
  EXPECT_THAT(samples_of(at("out.wav")), ElementsAre(32767, -32768, -200, 0));
  Json s = probe(at("out.wav"));
  EXPECT_EQ(s["codec_name"], "pcm_s16le");
  EXPECT_EQ(s["sample_rate"], "16000");
  EXPECT_EQ(s["channels"], 1);
}

// At 16 kHz, 3 s is 48000 samples of 1000 and 5 s is 80000 samples of 2000. The output takes the
// longer length: samples 0 to 47999 are 1000+2000=3000, and samples from 48000 on are 2000.
TEST_F(PlaybackFileTest, ShorterMicrophoneLeavesASystemOnlyTail) {
  KAVRO_REQUIRE_PROGRAMS("ffprobe");
  write_constant_wav(at("mic.wav"), 16000, 1, 3, 1000);
  write_constant_wav(at("system.wav"), 16000, 1, 5, 2000);
  ASSERT_TRUE(build(false, true, true).ok());
  EXPECT_NEAR(probe_seconds(at("out.wav")), 5.0, 0.001);
  const std::vector<int16_t> out = samples_of(at("out.wav"));
  ASSERT_EQ(out.size(), 80000u);
  EXPECT_EQ(out[0], 3000);
  EXPECT_EQ(out[47999], 3000);
  EXPECT_EQ(out[48000], 2000);  // past the microphone's end: the system alone
  EXPECT_EQ(out[79999], 2000);
}

// A master with audio is copied byte for byte even though mic and system exist. A master whose
// header declares 0 data bytes is then skipped, and the output is mic and system mixed (1+2=3) at
// their 16 kHz over 2 s.
TEST_F(PlaybackFileTest, UsableMasterIsCopiedAndAHeaderOnlyOneIsSkipped) {
  KAVRO_REQUIRE_PROGRAMS("ffprobe");
  write_constant_wav(at("master.wav"), 48000, 2, 1, 500);
  write_constant_wav(at("mic.wav"), 16000, 1, 2, 1);
  write_constant_wav(at("system.wav"), 16000, 1, 2, 2);
  ASSERT_TRUE(build(true, true, true).ok());
  Json s = probe(at("out.wav"));
  EXPECT_EQ(s["sample_rate"], "48000");
  EXPECT_EQ(s["channels"], 2);
  EXPECT_EQ(testing::read_file(at("out.wav")), testing::read_file(at("master.wav")));

  testing::write_file(at("master.wav"), wav_header(48000, 2, 16, 0));  // header only
  ASSERT_TRUE(build(true, true, true).ok());
  s = probe(at("out.wav"));
  EXPECT_EQ(s["sample_rate"], "16000");
  EXPECT_NEAR(probe_seconds(at("out.wav")), 2.0, 0.001);
  EXPECT_EQ(samples_of(at("out.wav"))[0], 3);  // mixed
}

// Two equal 8-bit tracks are not mixed: the output is the microphone file byte for byte, and no
// ffprobe is needed.
TEST_F(PlaybackFileTest, EightBitPairCopiesTheMicrophone) {
  const std::string mic = wav_header(8000, 1, 8, 4) + std::string("\x10\x20\x30\x40", 4);
  const std::string sys = wav_header(8000, 1, 8, 4) + std::string("\x01\x02\x03\x04", 4);
  testing::write_file(at("mic.wav"), mic);
  testing::write_file(at("system.wav"), sys);
  ASSERT_TRUE(build(false, true, true).ok());
  EXPECT_EQ(testing::read_file(at("out.wav")), mic);
}

// Mic at 16 kHz and system at 48 kHz are never mixed. The tie case (1 s each, 16000 frames against
// 48000) keeps the mic, so the choice goes by duration, not frame count, and a tie favours the
// mic.
TEST_F(PlaybackFileTest, DifferentFormatsKeepTheLongerWithAWarning) {
  KAVRO_REQUIRE_PROGRAMS("ffprobe");
  struct Case {
    double mic_seconds, system_seconds;
    const char* kept;
  };
  for (const Case& c : {Case{1, 2, "system.wav"}, Case{2, 1, "mic.wav"}, Case{1, 1, "mic.wav"}}) {
    write_constant_wav(at("mic.wav"), 16000, 1, c.mic_seconds, 1);
    write_constant_wav(at("system.wav"), 48000, 1, c.system_seconds, 2);
    // The capture is made per case, so each case must log exactly one warning naming the kept
    // file.
    testing::LogCapture log;
    ASSERT_TRUE(build(false, true, true).ok());
    EXPECT_THAT(log.lines(),
                ElementsAre("[WARN][kavro_desk::live_translation] playback tracks disagree on "
                            "format, keeping the longer one: " +
                            at(c.kept).string()));
    EXPECT_EQ(testing::read_file(at("out.wav")), testing::read_file(at(c.kept))) << c.kept;
  }
}

// A header-only mic (0 data bytes) is unusable, so the system track is copied whole.
TEST_F(PlaybackFileTest, OnlyUsableTrackIsCopiedAndNoneFailsWithoutAFile) {
  write_constant_wav(at("system.wav"), 16000, 1, 0.5, 9);
  testing::write_file(at("mic.wav"), wav_header(16000, 1, 16, 0));
  ASSERT_TRUE(build(false, true, true).ok());
  EXPECT_EQ(testing::read_file(at("out.wav")), testing::read_file(at("system.wav")));

  // `out.wav` is removed first so the check that no file was created means something. A text file
  // for system, a header-only mic and no `master.wav` at all leave nothing usable.
  fs::remove(at("out.wav"));
  testing::write_file(at("system.wav"), "not a wav at all, just text");
  Status none = build(true, true, true);
  EXPECT_EQ(none.message(), kNoCapturedAudioMessage);
  EXPECT_FALSE(fs::exists(at("out.wav")));
}

// 10 declared bytes over 4-byte stereo frames make 2 whole frames. The new header's data size at
// offset 40 reads 8, and the bytes from offset 44 match the track's data.
TEST_F(PlaybackFileTest, PartialLastFrameFollowsTheDeclaredData) {
  // A stereo track with one odd sample at the end: 2 whole frames declared.
  const std::string data = pcm16({1, 2, 3, 4, 5});
  testing::write_file(at("system.wav"), wav_header(16000, 2, 16, 10) + data);
  ASSERT_TRUE(build(false, false, true).ok());
  const std::string out = testing::read_file(at("out.wav"));
  EXPECT_EQ(out.substr(40, 4), le32(8));
  EXPECT_EQ(out.substr(44), data);
}

// The zeroed mic header is rebuilt as 16 kHz mono 16-bit, and the stale system size of 100 becomes
// the length on disk: 16000 samples × 2 = 32000 bytes. The correct master is neither rewritten nor
// logged.
TEST(RepairCaptureHeaders, ZeroedRebuiltStaleRepairedCorrectLeftAlone) {
  testing::TempDir dir;
  // mic_processed.wav: a crash left 44 zero bytes and 1 s of audio.
  const std::string audio = pcm16(std::vector<int16_t>(16000, 5));
  testing::write_file(dir / "mic_processed.wav", std::string(44, '\0') + audio);
  // system.wav: sizes of an earlier moment.
  testing::write_file(dir / "system.wav", wav_header(16000, 1, 16, 100) + audio);
  // master.wav: correct.
  const std::string master = wav_header(48000, 2, 16, 8) + pcm16({1, 2, 3, 4});
  testing::write_file(dir / "master.wav", master);

  testing::LogCapture log;
  repair_capture_headers(dir.path());
  EXPECT_THAT(log.lines(),
              ElementsAre("[WARN][kavro_desk::live_translation] rebuilt zeroed WAV header: " +
                              (dir / "mic_processed.wav").string(),
                          "[WARN][kavro_desk::live_translation] repaired WAV header: " +
                              (dir / "system.wav").string()));
  EXPECT_EQ(testing::read_file(dir / "mic_processed.wav"), wav_header(16000, 1, 16, 32000) + audio);
  EXPECT_EQ(testing::read_file(dir / "system.wav"), wav_header(16000, 1, 16, 32000) + audio);
  EXPECT_EQ(testing::read_file(dir / "master.wav"), master);

  // A second pass over the repaired folder logs nothing, so repair on a folder it already fixed
  // does no further writes.
  testing::LogCapture again;
  repair_capture_headers(dir.path());
  EXPECT_THAT(again.lines(), IsEmpty());
}

}  // namespace
}  // namespace kavro::live
