// notes/image_staging_test.cpp
// Image staging: the sniff table, the staged names and addresses, a picked
// file's own extension winning over its content, and the refusals.
#include "notes/image_staging.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "testing/temp_dir.h"

namespace kavro::notes {
namespace {

namespace fs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;

// The 8-byte PNG signature followed by filler, enough for the sniff to answer "png".
const std::string kPng = std::string("\x89PNG\r\n\x1a\n", 8) + "rest of a png";

TEST(SniffImageExtension, Table) {
  // The explicit length keeps the NUL bytes. Twelve bytes hold both tags but fall below the
  // 13-byte minimum, so the sniff answers "img"; one more byte turns it into "webp".
  const std::string webp12 = std::string("RIFF\0\0\0\0WEBP", 12);
  // Sixteen bytes with "ftyp" at offset 4 answer "heic"; the first 12 bytes alone fall under 13
  // and answer "img".
  const std::string mp4 = std::string(
      "\0\0\0\x18"
      "ftypmp42\0\0\0\0",
      16);
  // The cases sit on the edges: a 2-byte JPEG start, a single "B", and empty input all fall
  // through to "img".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {std::string("\xFF\xD8\xFF", 3), "jpg"},
      {std::string("\xFF\xD8", 2), "img"},
      {kPng, "png"},
      {"GIF89a", "gif"},
      {webp12, "img"},
      {webp12 + "V", "webp"},
      {"BM", "bmp"},
      {"B", "img"},
      {"", "img"},
      {mp4, "heic"},
      {mp4.substr(0, 12), "img"},
      {"plain text here", "img"},
  };
  for (const auto& [bytes, ext] : cases) {
    EXPECT_EQ(sniff_image_extension(bytes), ext) << ::testing::PrintToString(bytes);
  }
}

// The expected staging folder lies at data/inspirations/staging under a temporary root, through
// AppPaths::under.
class StagingTest : public ::testing::Test {
 protected:
  fs::path staging() const { return tmp_.path() / "data" / "inspirations" / "staging"; }
  TempDir tmp_;
  AppPaths app_ = AppPaths::under(tmp_.path());
};

TEST_F(StagingTest, BytesAreStagedUnderAFreshNameWithTheirAddress) {
  Result<OrderedJson> a = stage_image_bytes(app_, kPng);
  Result<OrderedJson> b = stage_image_bytes(app_, kPng);
  ASSERT_TRUE(a.ok() && b.ok()) << a.error() << b.error();
  const std::string path = (*a)["path"];
  const std::string name = fs::path(path).filename().string();
  // The name must be "paste-", then a version-4 UUID (version digit 4, variant digit 8 to b), then
  // ".png".
  EXPECT_TRUE(std::regex_match(name, std::regex("paste-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-"
                                                "[89ab][0-9a-f]{3}-[0-9a-f]{12}\\.png")))
      << name;
  EXPECT_EQ(fs::path(path).parent_path(), staging());
  EXPECT_EQ(read_file(path), kPng);
  // The same bytes staged twice get two distinct files.
  EXPECT_NE((*b)["path"], (*a)["path"]);
  // The expected address is built by hand: the colon encodes as %3A, each "-" as %2D and each "."
  // as %2E.
  std::string encoded = "staging%3A" + name;
  encoded = std::regex_replace(encoded, std::regex("-"), "%2D");
  encoded = std::regex_replace(encoded, std::regex("\\."), "%2E");
  EXPECT_EQ((*a)["url"], "local-media://localhost/" + encoded);
  EXPECT_EQ(a->begin().key(), "path");  // {"path", "url"} in this order

  // Both paste entry points refuse empty bytes with the same text.
  EXPECT_EQ(stage_image_bytes(app_, "").error(), "Image payload is empty");
  EXPECT_EQ(stage_clipboard_png(app_, "").error(), "Image payload is empty");
}

TEST_F(StagingTest, APickedFileKeepsItsOwnExtensionWhenItIsSafe) {
  // Only "Photo.JPEG" and "a.tar.GZ" keep their own lower-cased extension. No dot, a space, a
  // non-ASCII letter or a leading dot all fall back to the sniffed "png".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Photo.JPEG", "jpeg"},  // the path's extension wins over the PNG content
      {"photo", "png"},       {"photo.t ar", "png"}, {"photo.ü", "png"},
      {".hidden", "png"},     {"a.tar.GZ", "gz"},
  };
  for (const auto& [file, ext] : cases) {
    SCOPED_TRACE(file);
    write_file(tmp_.path() / file, kPng);
    Result<OrderedJson> staged = stage_image_from_path(app_, (tmp_.path() / file).string());
    ASSERT_TRUE(staged.ok()) << staged.error();
    const fs::path path = (*staged)["path"].get<std::string>();
    // rfind at position 0 succeeds only for a name that begins with "pick-".
    EXPECT_EQ(path.filename().string().rfind("pick-", 0), 0u);
    EXPECT_EQ(path.extension().string(), "." + ext);
    EXPECT_EQ(read_file(path), kPng);
    EXPECT_EQ(read_file(tmp_.path() / file), kPng);  // the picked file stays
  }
  write_file(tmp_.path() / "empty.png", "");
  EXPECT_EQ(stage_image_from_path(app_, (tmp_.path() / "empty.png").string()).error(),
            "Image file is empty");
  // A missing file answers with the system's text and errno 2.
  EXPECT_EQ(stage_image_from_path(app_, (tmp_.path() / "gone.png").string()).error(),
            "No such file or directory (os error 2)");
  // A path with an embedded NUL is refused before any open.
  EXPECT_EQ(stage_image_from_path(app_, std::string("a\0b", 3)).error(),
            "Path contains a NUL character");
  EXPECT_EQ(stage_image_from_path(app_, tmp_.path().string()).error(),
            "Is a directory (os error 21)");
  // A FIFO opened read-only without O_NONBLOCK would wait for a writer; here the open returns at
  // once and the regular-file check refuses it.
  ASSERT_EQ(::mkfifo((tmp_.path() / "pipe.png").c_str(), 0600), 0);
  EXPECT_EQ(stage_image_from_path(app_, (tmp_.path() / "pipe.png").string()).error(),
            "Image file is not a regular file");
}

TEST_F(StagingTest, AFileWhereTheStagingFolderShouldBeFailsTheWrite) {
  // A plain file sits where the staging folder belongs, so staging fails, and the failure carries
  // a system error text.
  write_file(staging(), "not a folder");
  Result<OrderedJson> staged = stage_image_bytes(app_, kPng);
  EXPECT_FALSE(staged.ok());
  EXPECT_NE(staged.error().find("os error"), std::string::npos) << staged.error();
}

}  // namespace
}  // namespace kavro::notes
