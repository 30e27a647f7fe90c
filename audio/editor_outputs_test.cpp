// audio/editor_outputs_test.cpp
// The start-up tidy of the edits folder: what jobs cut off by the program's
// end left is finished or, once this installation's starts have found it
// still for an hour, removed; a finished output, another installation's work
// (whatever its file's time) and the user's files stay.
#include "audio/editor_outputs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <set>

#include "store/record_store.h"
#include "store/recording_record.h"
#include "store/set_aside.h"
#include "testing/fake_clock.h"
#include "testing/read_only_folder.h"
#include "testing/temp_dir.h"

namespace kavro::audio_editor {
namespace {
namespace fs = std::filesystem;
using kavro::testing::FakeClock;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;
using std::chrono::minutes;

std::string id(char digit) { return std::string(32, digit); }

// 2025-01-31T08:15:09Z, the time of the start-up.
const std::chrono::system_clock::time_point kNow{std::chrono::seconds(1738311309)};

std::string box(const std::string& type, const std::string& body, uint32_t size = 0) {
  if (size == 0) size = static_cast<uint32_t>(8 + body.size());
  std::string out;
  for (int shift : {24, 16, 8, 0}) out += static_cast<char>((size >> shift) & 0xff);
  return out + type + body;
}
// What the tool leaves when it is cut off: the header, and media data that
// claims more than was written, with no "moov" box.
const std::string kCutOff = box("ftyp", "M4A ") + box("mdat", "abc", 4000);
// A finished clip: its boxes run to its end and one is "moov".
const std::string kWhole = box("ftyp", "M4A ") + box("mdat", "abcd") + box("moov", "");

class OutputTidyTest : public ::testing::Test {
 protected:
  fs::path edits() const { return tmp_.path() / "data" / "audio-edits"; }
  fs::path store_folder() const { return tmp_.path() / "data" / store::kRecordingStore; }
  void put_record(const std::string& record_id, const fs::path& source) {
    ASSERT_TRUE(store::save_store_value(app_, store::kRecordingStore,
                                        Json{{"id", record_id}, {"sourcePath", source.string()}})
                    .ok());
  }
  // Writes `bytes` as last changed `age` before the start-up.
  static void put(const fs::path& file, const std::string& bytes, minutes age) {
    write_file(file, bytes);
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>((kNow - age).time_since_epoch()).count();
    const timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  std::map<std::string, std::string> contents(const fs::path& dir) const {
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
      out[e.path().filename().string()] = e.is_regular_file() ? read_file(e.path()) : "<folder>";
    }
    return out;
  }

  TempDir tmp_;
  AppPaths app_ = AppPaths::under(tmp_.path());
  FakeClock clock_{kNow};
};

TEST_F(OutputTidyTest, OnlyPartialsLongStillAreRemovedAndNamedOnesAreFinished) {
  enum Outcome { kKept, kRemoved, kFinished };
  const struct {
    const char* what;
    std::string name;
    std::string bytes;
    minutes age;
    Outcome outcome;
  } cases[] = {
      {"a cut-off job's output, long still", "audio-edit-merged-" + id('1') + ".partial.m4a",
       kCutOff, minutes(120), kRemoved},
      {"one with the user's own base", "Meeting (0:05–0:40)-" + id('2') + ".partial.m4a", kCutOff,
       minutes(61), kRemoved},
      {"one changed minutes before the first start", "audio-edit-clip-" + id('3') + ".partial.m4a",
       kCutOff, minutes(10), kRemoved},
      {"changed later than the clock says is now", "audio-edit-clip-" + id('4') + ".partial.m4a",
       kCutOff, minutes(-30), kRemoved},
      {"a whole clip not yet named (another installation's)",
       "audio-edit-clip-" + id('5') + ".partial.m4a", kWhole, minutes(120), kKept},
      {"a finished clip no record here names (another installation's)",
       "audio-edit-clip-" + id('6') + ".m4a", kWhole, minutes(600), kKept},
      {"the only audio of a recording edited elsewhere", "audio-edit-enhanced-" + id('7') + ".m4a",
       kWhole, minutes(600), kKept},
      {"an interrupted output its record names", "audio-edit-enhanced-" + id('8') + ".partial.m4a",
       kWhole, minutes(0), kFinished},
      {"an interrupted output a damaged copy of the store names",
       "audio-edit-clip-" + id('9') + ".partial.m4a", kWhole, minutes(0), kFinished},
      {"a finished output its record names", "audio-edit-clip-" + id('a') + ".m4a", kWhole,
       minutes(600), kKept},
      {"a named partial whose final name is taken", "audio-edit-clip-" + id('b') + ".partial.m4a",
       kCutOff, minutes(600), kKept},
      {"a user's file", "holiday.m4a", kCutOff, minutes(600), kKept},
      {"an upper-case extension", "notes-" + id('c') + ".PARTIAL.M4A", kCutOff, minutes(600),
       kKept},
      {"31 digits", "x-" + std::string(31, 'a') + ".partial.m4a", kCutOff, minutes(600), kKept},
      {"upper-case digits", "x-" + std::string(32, 'A') + ".partial.m4a", kCutOff, minutes(600),
       kKept},
      {"no hyphen", "x" + id('d') + ".partial.m4a", kCutOff, minutes(600), kKept},
      {"no digits", "audio-edit-clip.partial.m4a", kCutOff, minutes(600), kKept},
  };
  for (const auto& c : cases) put(edits() / c.name, c.bytes, c.age);
  const std::string taken = "audio-edit-clip-" + id('b') + ".m4a";
  put(edits() / taken, "the finished clip", minutes(600));
  put(edits() / "sub" / cases[0].name, kCutOff, minutes(600));
  put(tmp_.path() / "elsewhere" / cases[0].name, kCutOff, minutes(600));
  auto final_of = [](const std::string& partial) {
    return partial.substr(0, partial.size() - std::string(".partial.m4a").size()) + ".m4a";
  };
  put_record("local:a", edits() / final_of(cases[7].name));  // written, not yet renamed
  put_record("local:b", edits() / cases[9].name);
  put_record("local:c", edits() / taken);
  // A record that names the file by another folder (the content moved).
  put_record("local:d", tmp_.path() / "vault" / cases[9].name);
  write_file(store_folder() / "index.json.corrupt-20250101-000000",
             "[{\"id\":\"local:e\",\"sourcePath\":\"/x/audio-edit-clip-" + id('9') + ".m4a\" ");

  // The first start finishes the named outputs and removes nothing: it has
  // not yet seen any partial lie still, whatever the files' times say.
  Result<OutputTidy> tidy = tidy_outputs_on_launch(app_, clock_);
  ASSERT_TRUE(tidy.ok()) << tidy.error();
  EXPECT_TRUE(tidy->removed.empty()) << ::testing::PrintToString(tidy->removed);
  std::set<std::string> finished;
  for (const auto& c : cases) {
    if (c.outcome == kFinished) finished.insert(final_of(c.name));
  }
  EXPECT_EQ(std::set<std::string>(tidy->finished.begin(), tidy->finished.end()), finished);
  // Half an hour on, nothing is still for an hour yet.
  clock_.advance(minutes(30));
  tidy = tidy_outputs_on_launch(app_, clock_);
  ASSERT_TRUE(tidy.ok()) << tidy.error();
  EXPECT_TRUE(tidy->removed.empty()) << ::testing::PrintToString(tidy->removed);
  EXPECT_TRUE(tidy->finished.empty());
  // An hour after the first start, what lay still all along goes.
  clock_.advance(minutes(30));
  tidy = tidy_outputs_on_launch(app_, clock_);
  ASSERT_TRUE(tidy.ok()) << tidy.error();

  const std::map<std::string, std::string> left = contents(edits());
  std::set<std::string> removed;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = c.outcome == kFinished ? final_of(c.name) : c.name;
    if (c.outcome == kRemoved) {
      EXPECT_EQ(left.count(name), 0u) << name;
      removed.insert(name);
      continue;
    }
    ASSERT_EQ(left.count(name), 1u) << name;
    EXPECT_EQ(left.at(name), c.bytes);
    if (c.outcome == kFinished) {
      EXPECT_EQ(left.count(c.name), 0u);
    }
  }
  EXPECT_EQ(left.at(taken), "the finished clip");
  EXPECT_EQ(left.size(), std::size(cases) - removed.size() + 2);  // + taken, sub
  EXPECT_EQ(std::set<std::string>(tidy->removed.begin(), tidy->removed.end()), removed);
  EXPECT_TRUE(tidy->finished.empty());
  EXPECT_EQ(read_file(edits() / "sub" / cases[0].name), kCutOff);
  EXPECT_EQ(read_file(tmp_.path() / "elsewhere" / cases[0].name), kCutOff);
  // What it found is kept in this installation's data, not in the folder.
  const std::vector<Json> seen =
      store::read_array(tmp_.path() / "data" / kPartialsSeenStore / "index.json").value();
  EXPECT_EQ(seen.size(), 1u);  // the whole clip
}

// Another installation on the vault writes a partial output while this one
// starts again and again; the file's time lies hours back all the while (a
// file-sync tool keeps the writer's times, and the writer's clock is hours
// behind). It stays while it grows; once it lies still, an hour of this
// installation's starts that find it so gives it up, and starts in between
// do not put that hour off.
TEST_F(OutputTidyTest, APartialBeingWrittenSurvivesEveryStart) {
  const fs::path partial = edits() / ("Interview-" + id('e') + ".partial.m4a");
  std::string bytes = box("ftyp", "M4A ");
  for (int start = 0; start < 8; ++start) {
    SCOPED_TRACE(start);
    bytes += box("mdat", std::string(100 + start, 'a'));
    put(partial, bytes, minutes(180));
    Result<OutputTidy> tidy = tidy_outputs_on_launch(app_, clock_);
    ASSERT_TRUE(tidy.ok()) << tidy.error();
    EXPECT_TRUE(tidy->removed.empty());
    ASSERT_EQ(read_file(partial), bytes);
    clock_.advance(minutes(25));
  }
  // The writing has stopped: found still at three starts within the hour
  // since the last start that found it changed.
  for (minutes step : {minutes(0), minutes(20), minutes(14)}) {
    clock_.advance(step);
    Result<OutputTidy> tidy = tidy_outputs_on_launch(app_, clock_);
    ASSERT_TRUE(tidy.ok()) << tidy.error();
    EXPECT_TRUE(tidy->removed.empty());
  }
  // This clock set back by two hours: the hour starts over.
  clock_.set_wall(clock_.wall_now() - minutes(120));
  ASSERT_TRUE(tidy_outputs_on_launch(app_, clock_).ok());
  clock_.advance(minutes(59));
  ASSERT_TRUE(tidy_outputs_on_launch(app_, clock_).ok());
  EXPECT_TRUE(fs::exists(partial));
  clock_.advance(minutes(1));
  Result<OutputTidy> tidy = tidy_outputs_on_launch(app_, clock_);
  ASSERT_TRUE(tidy.ok()) << tidy.error();
  EXPECT_EQ(tidy->removed, std::vector<std::string>{partial.filename().string()});
  EXPECT_FALSE(fs::exists(partial));
}

// Findings that do not read are set aside and count as none; findings that
// cannot be recorded give nothing up.
TEST_F(OutputTidyTest, WhatCannotBeRecordedGivesNothingUp) {
  const fs::path partial = edits() / ("audio-edit-clip-" + id('f') + ".partial.m4a");
  put(partial, kCutOff, minutes(600));
  const fs::path seen = tmp_.path() / "data" / kPartialsSeenStore / "index.json";
  ASSERT_TRUE(tidy_outputs_on_launch(app_, clock_).ok());
  write_file(seen, "{\"id\": 7}");  // not a list: does not read as findings
  clock_.advance(minutes(90));
  Result<OutputTidy> tidy = tidy_outputs_on_launch(app_, clock_);
  ASSERT_TRUE(tidy.ok()) << tidy.error();
  EXPECT_TRUE(tidy->removed.empty());
  EXPECT_EQ(store::set_aside_copies(seen).size(), 1u);

  clock_.advance(minutes(90));
  {
    Result<std::unique_ptr<kavro::testing::ReadOnlyFolder>> frozen =
        kavro::testing::ReadOnlyFolder::make(seen.parent_path());
    ASSERT_TRUE(frozen.ok()) << frozen.error();
    tidy = tidy_outputs_on_launch(app_, clock_);
    ASSERT_TRUE(tidy.ok()) << tidy.error();
    EXPECT_TRUE(tidy->removed.empty());
  }
  EXPECT_EQ(read_file(partial), kCutOff);
  tidy = tidy_outputs_on_launch(app_, clock_);
  ASSERT_TRUE(tidy.ok()) << tidy.error();
  EXPECT_EQ(tidy->removed, std::vector<std::string>{partial.filename().string()});
}

// A store that cannot be read says nothing about which outputs are named:
// the interrupted output its damaged text names stays.
TEST_F(OutputTidyTest, AStoreThatCannotBeReadLeavesItsOutputs) {
  const std::string output = "audio-edit-clip-" + id('1') + ".partial.m4a";
  put(edits() / output, kCutOff, minutes(600));
  write_file(store_folder() / "index.json",
             "[{\"sourcePath\":\"" + (edits() / output).string() + "\",\"t\":\"\xff\"}]");
  (void)tidy_outputs_on_launch(app_, clock_);
  EXPECT_EQ(contents(edits()), (std::map<std::string, std::string>{{output, kCutOff}}));
}

TEST_F(OutputTidyTest, NoEditsFolderIsNothingToDo) {
  Result<OutputTidy> tidy = tidy_outputs_on_launch(app_, clock_);
  ASSERT_TRUE(tidy.ok()) << tidy.error();
  EXPECT_TRUE(tidy->removed.empty());
  EXPECT_FALSE(fs::exists(edits()));
}

}  // namespace
}  // namespace kavro::audio_editor
