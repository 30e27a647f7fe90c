// audio/editor_outputs_test.cpp
// The start-up tidy of the edits folder: what jobs cut off by the program's
// end left is removed or finished, and nothing else is touched.
#include "audio/editor_outputs.h"

#include <gtest/gtest.h>

#include <set>

#include "store/record_store.h"
#include "store/recording_record.h"
#include "testing/temp_dir.h"

namespace kavro::audio_editor {
namespace {
namespace fs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;

std::string id(char digit) { return std::string(32, digit); }

class OutputTidyTest : public ::testing::Test {
 protected:
  fs::path edits() const { return tmp_.path() / "data" / "audio-edits"; }
  fs::path store_folder() const { return tmp_.path() / "data" / store::kRecordingStore; }
  void put_record(const std::string& record_id, const fs::path& source) {
    ASSERT_TRUE(store::save_store_value(app_, store::kRecordingStore,
                                        Json{{"id", record_id}, {"sourcePath", source.string()}})
                    .ok());
  }
  std::set<std::string> names(const fs::path& dir) const {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }

  TempDir tmp_;
  AppPaths app_ = AppPaths::under(tmp_.path());
};

TEST_F(OutputTidyTest, RemovesWhatNoRecordNamesAndFinishesWhatOneDoes) {
  const std::string named = "audio-edit-clip-" + id('1') + ".m4a";
  const std::string unnamed = "audio-edit-clip-" + id('2') + ".m4a";
  const std::string unnamed_own_base = "Meeting (0:05–0:40)-" + id('3') + ".m4a";
  const std::string interrupted = "audio-edit-enhanced-" + id('4');
  const std::string cut_off = "audio-edit-merged-" + id('5') + ".partial.m4a";
  const std::string in_damaged_copy = "audio-edit-clip-" + id('6') + ".m4a";
  const std::string replaced_elsewhere = "audio-edit-clip-" + id('7') + ".m4a";
  // Names the editor never makes, and a user's own files.
  const std::set<std::string> foreign = {
      "holiday.m4a",       "notes-" + id('8') + ".M4A",        "x-" + std::string(31, 'a') + ".m4a",
      "x-" + std::string(32, 'A') + ".m4a", "x" + id('9') + ".m4a", "audio-edit-clip.partial.m4a"};
  for (const std::string& name : {named, unnamed, unnamed_own_base, interrupted + ".partial.m4a",
                                  cut_off, in_damaged_copy, replaced_elsewhere}) {
    write_file(edits() / name, "m4a " + name);
  }
  for (const std::string& name : foreign) write_file(edits() / name, "user");
  write_file(edits() / "sub" / unnamed, "not the editor's folder");
  write_file(tmp_.path() / "elsewhere" / unnamed, "not the editor's folder");
  put_record("local:a", edits() / named);
  put_record("local:b", edits() / (interrupted + ".m4a"));  // written, not yet renamed
  // A record that names the file by another folder (the content moved).
  put_record("local:c", tmp_.path() / "vault" / replaced_elsewhere);
  write_file(store_folder() / "index.json.corrupt-20250101-000000",
             "[{\"id\":\"local:d\",\"sourcePath\":\"/x/audio-edit-clip-" + id('6') + ".m4a\" ");

  Result<OutputTidy> tidy = tidy_outputs_on_launch(app_);
  ASSERT_TRUE(tidy.ok()) << tidy.error();

  std::set<std::string> left = {named, interrupted + ".m4a", in_damaged_copy, replaced_elsewhere,
                                "sub"};
  left.insert(foreign.begin(), foreign.end());
  EXPECT_EQ(names(edits()), left);
  EXPECT_EQ(read_file(edits() / (interrupted + ".m4a")),
            "m4a " + interrupted + ".partial.m4a");
  EXPECT_EQ(std::set<std::string>(tidy->removed.begin(), tidy->removed.end()),
            (std::set<std::string>{unnamed, unnamed_own_base, cut_off}));
  EXPECT_EQ(tidy->finished, std::vector<std::string>{interrupted + ".m4a"});
  EXPECT_TRUE(fs::exists(edits() / "sub" / unnamed));
  EXPECT_TRUE(fs::exists(tmp_.path() / "elsewhere" / unnamed));

  // A second start finds nothing to do.
  tidy = tidy_outputs_on_launch(app_);
  ASSERT_TRUE(tidy.ok()) << tidy.error();
  EXPECT_TRUE(tidy->removed.empty());
  EXPECT_TRUE(tidy->finished.empty());
}

// A store that cannot be read says nothing about which outputs are named:
// the output its damaged text names stays.
TEST_F(OutputTidyTest, AStoreThatCannotBeReadLeavesItsOutputs) {
  const std::string output = "audio-edit-clip-" + id('1') + ".m4a";
  write_file(edits() / output, "m4a");
  write_file(store_folder() / "index.json",
             "[{\"sourcePath\":\"" + (edits() / output).string() + "\",\"t\":\"\xff\"}]");
  (void)tidy_outputs_on_launch(app_);
  EXPECT_EQ(names(edits()), std::set<std::string>{output});
}

TEST_F(OutputTidyTest, NoEditsFolderIsNothingToDo) {
  Result<OutputTidy> tidy = tidy_outputs_on_launch(app_);
  ASSERT_TRUE(tidy.ok()) << tidy.error();
  EXPECT_TRUE(tidy->removed.empty());
  EXPECT_FALSE(fs::exists(edits()));
}

}  // namespace
}  // namespace kavro::audio_editor
