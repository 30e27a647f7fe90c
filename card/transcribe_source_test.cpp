// card/transcribe_source_test.cpp
#include "card/transcribe_source.h"

#include <gtest/gtest.h>

#include "base/atomic_file.h"
#include "store/vault_config.h"
#include "testing/card_opus_encoder.h"
#include "testing/temp_dir.h"

namespace kavro::card {
namespace {

// 128044 is a 44-byte WAV header plus 128000 data bytes, that is 64000 16-bit samples, or 4 s at
// 16 kHz mono.
TEST(TranscribeSource, WritesAndOverwritesTheWav) {
  kavro::testing::TempDir dir;
  const AppPaths app = AppPaths::under(dir.path());
  const std::filesystem::path folder = *vault::content_dir(app, 3);
  std::filesystem::create_directories(folder);
  const std::vector<uint8_t> opus = kavro::testing::card_opus_stream(100);
  ASSERT_TRUE(
      atomic_write(folder / "0000000004-4.opus", std::string(opus.begin(), opus.end())).ok());
  Result<std::string> path = transcribe_source(app, "0000000004", 4, 80);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, (folder / "0000000004-4.wav").string());
  EXPECT_EQ(std::filesystem::file_size(*path), 128044u);
  // Called again it decodes again and replaces the WAV.
  std::filesystem::resize_file(*path, 10);
  ASSERT_TRUE(transcribe_source(app, "0000000004", 4, 80).ok());
  EXPECT_EQ(std::filesystem::file_size(*path), 128044u);
}

// No content folder is created here, so "missing" gets as far as the read and fails with the
// ENOENT text, while the bad names fail earlier.
TEST(TranscribeSource, Failures) {
  kavro::testing::TempDir dir;
  const AppPaths app = AppPaths::under(dir.path());
  EXPECT_EQ(transcribe_source(app, "missing", 1, 80).error(),
            "read opus: No such file or directory (os error 2)");
  EXPECT_EQ(transcribe_source(app, "../x", 1, 80).error(), "invalid file name: ../x");
  EXPECT_EQ(transcribe_source(app, "", 1, 80).error(), "invalid file name: ");
}

}  // namespace
}  // namespace kavro::card
