// sonotap/core/track_manifest_test.cpp
#include "sonotap/core/track_manifest.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <iostream>

#include "base/json.h"
#include "testing/temp_dir.h"

namespace kavro::sonotap {
namespace {

using kavro::testing::read_file;
using kavro::testing::TempDir;

TEST(TrackManifestTest, DualChannelEntries) {
  const auto m = TrackManifest::dual_channel("webrtc-aec-0.3", {});
  EXPECT_EQ(m.version, 1);
  EXPECT_EQ(m.sample_rate, 48000);
  using E = TrackManifest::TrackEntry;
  const std::vector<E> expected = {
      {"mic_raw", "mic_raw.wav", "mic", false, 48000, 1},
      {"system_raw", "system_raw.wav", "system", false, 48000, 2},
      {"mic_processed", "mic_processed.wav", "mic", true, 16000, 1},
      {"system_processed", "system.wav", "system", false, 16000, 1},
  };
  EXPECT_EQ(m.tracks, expected);
  EXPECT_EQ(TrackManifest::dual_channel("none", {}).tracks, expected);
}

TEST(TrackManifestTest, TextHasSortedKeysAndIntervalsInOrder) {
  const auto m = TrackManifest::dual_channel("none", {{20, 40}, {100, 150}});
  const std::string text = m.to_json_text();
  const Json doc = Json::parse(text);
  EXPECT_EQ(doc["degradedIntervalsMs"], Json::parse("[[20,40],[100,150]]"));
  EXPECT_EQ(doc["engine"], "none");
  EXPECT_EQ(doc["tracks"][2]["processed"], true);
  // Keys in ascending byte order at every level, as they appear in the text.
  auto before = [&](const char* a, const char* b) { return text.find(a) < text.find(b); };
  EXPECT_TRUE(before("\"degradedIntervalsMs\"", "\"engine\""));
  EXPECT_TRUE(before("\"engine\"", "\"sampleRate\": 48000"));
  EXPECT_TRUE(before("\"sampleRate\": 48000", "\"tracks\""));
  EXPECT_TRUE(before("\"tracks\"", "\"version\""));
  const std::string first_entry = text.substr(text.find('{', text.find("\"tracks\"")));
  const char* entry_keys[] = {"\"channels\"",  "\"file\"", "\"id\"",
                              "\"processed\"", "\"role\"", "\"sampleRate\""};
  for (size_t i = 0; i + 1 < std::size(entry_keys); ++i) {
    EXPECT_LT(first_entry.find(entry_keys[i]), first_entry.find(entry_keys[i + 1]))
        << entry_keys[i];
  }
  EXPECT_EQ(Json::parse(TrackManifest::dual_channel("x", {}).to_json_text())["degradedIntervalsMs"],
            Json::array());
}

TEST(TrackManifestTest, WriteReplacesTheFileWhole) {
  TempDir dir;
  kavro::testing::write_file(dir / "tracks.json", "old");
  const auto m = TrackManifest::dual_channel("webrtc-aec-0.3", {{0, 10}});
  ASSERT_TRUE(m.write_to(dir.path()).ok());
  EXPECT_EQ(read_file(dir / "tracks.json"), m.to_json_text());
  // Nothing else is left in the folder.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST(TrackManifestTest, WriteIntoAMissingFolderFails) {
  TempDir dir;
  const Status s = TrackManifest::dual_channel("none", {}).write_to(dir / "gone");
  EXPECT_EQ(s.message(), "No such file or directory (os error 2)");
}

// The write fails for real under a file-size limit, in a forked child; the
// earlier manifest must survive and no temporary file may remain.
void write_beyond_the_limit(const std::filesystem::path& folder) {
  signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{200, 200};  // room for the child's report, not for the manifest
  if (setrlimit(RLIMIT_FSIZE, &limit) != 0) _exit(2);
  const Status s = TrackManifest::dual_channel("none", {}).write_to(folder);
  std::cerr << "status=[" << s.message() << "]" << std::endl;
  _exit(s.ok() ? 1 : 0);
}

TEST(TrackManifestDeathTest, FailedWriteIsReportedAndKeepsTheEarlierFile) {
  GTEST_FLAG_SET(death_test_style, "fast");  // the child must see this test's folder
  TempDir dir;
  kavro::testing::write_file(dir / "tracks.json", "earlier");
  EXPECT_EXIT(write_beyond_the_limit(dir.path()), ::testing::ExitedWithCode(0),
              "status=\\[File too large \\(os error 27\\)\\]");
  EXPECT_EQ(read_file(dir / "tracks.json"), "earlier");
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

}  // namespace
}  // namespace kavro::sonotap
