// audio/audio_editor_files_test.cpp
#include "audio/audio_editor_files.h"

#include <gtest/gtest.h>

#include <regex>

#include "audio/editor_outputs.h"
#include "store/record_store.h"
#include "store/vault_config.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kavro::audio_editor {
namespace {
namespace fs = std::filesystem;
using kavro::testing::FakeClock;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;

// 2025-01-31T08:15:09Z.
const std::chrono::system_clock::time_point kTime{std::chrono::seconds(1738311309)};

// Fixture over a temporary folder: AppPaths rooted there, a fake clock fixed at kTime, and helpers
// that read and write the recording store's index.json directly, so each test sets the store's
// contents exactly and checks what the code under test wrote back.
class EditorFilesTest : public ::testing::Test {
 protected:
  // The store's index file under data/<kRecordingStore>; tests write malformed text here to make
  // the store unreadable.
  fs::path store_file() const { return tmp_.path() / "data" / store::kRecordingStore / "index.json"; }
  // The folder output_path answers in when the vault is off.
  fs::path edits() const { return tmp_.path() / "data" / "audio-edits"; }

  // An ASSERT inside a void helper ends only this helper, not the calling test, but the failure
  // still marks the test failed.
  void put_records(const std::vector<Json>& records) {
    ASSERT_TRUE(store::write_array(store_file(), records).ok());
  }
  // An unreadable store fails the test and yields an empty list, so callers' size checks fail
  // instead of dereferencing a failed Result.
  std::vector<Json> records() const {
    Result<std::vector<Json>> r = store::read_array(store_file());
    EXPECT_TRUE(r.ok()) << r.error();
    return r.ok() ? *r : std::vector<Json>{};
  }
  // A record as live sessions and file transcription leave them.
  static Json record(const std::string& id, const fs::path& source) {
    // Both stamps are fixed and earlier than kTime, so the overwrite tests can see updatedAt move
    // to the clock's time while createdAt stays.
    return Json{{"id", id},
                {"title", "Weekly sync"},
                {"sourcePath", source.string()},
                {"createdAt", "2025-01-01T00:00:00.000Z"},
                {"updatedAt", "2025-01-01T00:00:00.000Z"},
                {"status", "completed"},
                {"transcriptText", "hello"},
                {"segments", Json::array({Json{{"text", "hello"}}})},
                {"durationMs", 5000}};
  }
  // Returns the canonical path because resolve_source answers canonical paths and the tests
  // compare against them.
  fs::path make_file(const fs::path& path, const std::string& bytes = "audio") {
    write_file(path, bytes);
    return fs::canonical(path);
  }
  // An output as the tool leaves it: under its partial name until filed.
  static fs::path written(const fs::path& output) {
    // Writes the bytes at partial_path(output) but returns the final name, the one register_export
    // and overwrite_record rename the partial file into.
    write_file(partial_path(output), "audio");
    return output;
  }

  // Declared before app_, so it is constructed first; app_ is built from its path.
  TempDir tmp_;
  AppPaths app_ = AppPaths::under(tmp_.path());
  FakeClock clock_{kTime};
};

// ---- resolve_source ----

TEST_F(EditorFilesTest, AFilePathIsMadeCanonical) {
  // The real file; its canonical path is the expected answer.
  fs::path file = make_file(tmp_ / "music" / "talk.wav");
  // A symlinked folder plus a ".." step: the answer must follow the link and drop the ".." to
  // equal the real file.
  fs::create_directory_symlink(tmp_ / "music", tmp_ / "link");
  Result<fs::path> resolved =
      resolve_source(app_, (tmp_ / "link" / ".." / "link" / "talk.wav").string());
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  EXPECT_EQ(*resolved, file);
}

TEST_F(EditorFilesTest, ARecordIdIsResolvedThroughItsSourcePath) {
  // Two different files, so the test can tell which of the duplicate records was used.
  fs::path first = make_file(tmp_ / "first.wav");
  fs::path second = make_file(tmp_ / "second.wav");
  // The first record of that id in file order wins.
  put_records({Json{{"id", "local:other"}}, record("local:a", first), record("local:a", second)});
  // A source with the exact "local:" prefix is looked up as a record id, not opened as a path.
  Result<fs::path> resolved = resolve_source(app_, "local:a");
  ASSERT_TRUE(resolved.ok()) << resolved.error();
  EXPECT_EQ(*resolved, first);
}

// A record whose sourcePath is absent or not a string fails with one message; a record pointing at
// a deleted file fails with the file system's own text instead.
TEST_F(EditorFilesTest, SourceFailures) {
  // Built with an empty path and then the key erased, so this record has no sourcePath at all.
  Json no_path = record("local:no-path", "");
  no_path.erase("sourcePath");
  Json number_path = record("local:number-path", "");
  // A sourcePath of the wrong JSON type counts as missing, like an absent key.
  number_path["sourcePath"] = 3;
  put_records({no_path, number_path, record("local:gone", tmp_ / "deleted.wav")});
  struct Case {
    std::string source;
    std::string message;
  };
  // Each case maps an input to its exact error text; ids go through the store, every other string
  // is treated as a path.
  const Case cases[] = {
      {"local:missing", "找不到指定的本地音频记录"},
      {"local:no-path", "本地音频记录缺少源文件路径"},
      {"local:number-path", "本地音频记录缺少源文件路径"},
      // The file of a record was deleted: the system's text, not "no path".
      {"local:gone", "No such file or directory (os error 2)"},
      // Only the exact prefix names a record; this is a (missing) file.
      {"LOCAL:missing", "No such file or directory (os error 2)"},
      {(tmp_ / "nothing.wav").string(), "No such file or directory (os error 2)"},
      {"", "No such file or directory (os error 2)"},
      {std::string("a\0b", 3), "Path contains a NUL character"},
  };
  // Only the error text is compared; each case's source labels a failing expectation.
  for (const Case& c : cases) {
    Result<fs::path> resolved = resolve_source(app_, c.source);
    EXPECT_EQ(resolved.error(), c.message) << c.source;
  }
}

TEST_F(EditorFilesTest, AnUnreadableStoreFailsWithTheStoreMessage) {
  // Truncated JSON makes the store unreadable; only the message's prefix up to "(" is checked, not
  // the parser's detail.
  write_file(store_file(), "{not json");
  Result<fs::path> resolved = resolve_source(app_, "local:a");
  EXPECT_TRUE(
      resolved.error().starts_with("Local store " + store_file().string() + " is unreadable ("))
      << resolved.error();
}

// ---- output_path ----

TEST_F(EditorFilesTest, OutputFilesAreNamedInTheEditsFolder) {
  // The name is trimmed and its ".m4a" replaced: "  talk.m4a " becomes talk-<32 hex digits>.m4a.
  Result<fs::path> a = output_path(app_, "  talk.m4a ", "clip");
  Result<fs::path> b = output_path(app_, "  talk.m4a ", "clip");
  // Without a name the file is called audio-edit-<kind>, here "merged".
  Result<fs::path> c = output_path(app_, std::nullopt, "merged");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok()) << a.error();
  // output_path creates the edits folder even though it writes no file.
  EXPECT_TRUE(fs::is_directory(edits()));
  EXPECT_EQ(a->parent_path(), edits());
  EXPECT_TRUE(std::regex_match(a->filename().string(), std::regex("talk-[0-9a-f]{32}\\.m4a")));
  EXPECT_TRUE(
      std::regex_match(c->filename().string(), std::regex("audio-edit-merged-[0-9a-f]{32}\\.m4a")));
  // The same name twice gives two files.
  EXPECT_NE(*a, *b);
  // Only the folder is created.
  EXPECT_TRUE(fs::is_empty(edits()));
}

// With the vault enabled in its config, outputs go to <vault>/Transcriptions instead of the edits
// folder.
TEST_F(EditorFilesTest, WithTheVaultOnExportsGoToTheVault) {
  // Turns the vault on, with its folder under the temporary directory.
  ASSERT_TRUE(vault::write_vault_config(app_, {true, (tmp_ / "Vault").string()}).ok());
  Result<fs::path> out = output_path(app_, std::nullopt, "clip");
  ASSERT_TRUE(out.ok()) << out.error();
  EXPECT_EQ(out->parent_path(), tmp_ / "Vault" / "Transcriptions");
}

// ---- register_export ----

TEST_F(EditorFilesTest, AnExportBecomesANewRecordAtTheEnd) {
  // One existing record, so the test can check that the new one is appended after it.
  put_records({record("local:old", tmp_ / "old.wav")});
  // Only the partial file exists; register_export must give it the final name.
  fs::path out = written(edits() / "talk-0123.m4a");
  // The 2500 ms passes straight through as durationMs.
  Result<Json> made = register_export(app_, out, 2500, clock_);
  ASSERT_TRUE(made.ok()) << made.error();
  const Json& r = *made;
  // "local:" followed by a version-4 UUID: the fixed 4 and the [89ab] digit are the version and
  // variant positions.
  EXPECT_TRUE(
      std::regex_match(r["id"].get<std::string>(),
                       std::regex("local:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-"
                                  "[0-9a-f]{12}")));
  // The whole record is compared: the title is the output's file name, both stamps are the clock's
  // time with milliseconds, transcript and segments are empty, and status, progressPhase, engine
  // and modelId take fixed values.
  Json expected = {{"id", r["id"]},
                   {"title", "talk-0123.m4a"},
                   {"sourcePath", out.string()},
                   {"createdAt", "2025-01-31T08:15:09.000Z"},
                   {"updatedAt", "2025-01-31T08:15:09.000Z"},
                   {"transcriptText", ""},
                   {"status", "completed"},
                   {"progressPhase", "completed"},
                   {"engine", "funasr"},
                   {"modelId", "funasr-paraformer"},
                   {"segments", Json::array()},
                   {"durationMs", 2500}};
  EXPECT_EQ(r, expected);
  // The store now holds the old record first and the new one second.
  std::vector<Json> stored = records();
  ASSERT_EQ(stored.size(), 2u);
  EXPECT_EQ(stored[0]["id"], "local:old");
  EXPECT_EQ(stored[1], expected);
  // Filed, the output has its name.
  EXPECT_EQ(read_file(out), "audio");
  EXPECT_FALSE(fs::exists(partial_path(out)));
}

// A missing duration still writes the key, holding null.
TEST_F(EditorFilesTest, AnExportWithoutDurationHasNull) {
  Result<Json> made = register_export(app_, written(edits() / "x.m4a"), std::nullopt, clock_);
  ASSERT_TRUE(made.ok()) << made.error();
  EXPECT_TRUE((*made)["durationMs"].is_null());
}

// The output stays, under the name the tool wrote it with: no record names it.
TEST_F(EditorFilesTest, AStoreFailureLeavesTheOutput) {
  // The partial output exists, but the store below cannot be parsed.
  fs::path out = written(edits() / "x.m4a");
  // "[1," fails to parse, so reading the store before the append fails.
  write_file(store_file(), "[1,");
  Result<Json> made = register_export(app_, out, 1, clock_);
  EXPECT_TRUE(made.error().starts_with("Local store ")) << made.error();
  // The failure came before the rename, so the partial file is still there and the final name does
  // not exist.
  EXPECT_TRUE(fs::exists(partial_path(out)));
  EXPECT_FALSE(fs::exists(out));
}

// ---- overwrite_record ----

TEST_F(EditorFilesTest, OverwriteReplacesOnlyPathTimeAndDuration) {
  // An old export inside the edits folder, which the overwrite deletes.
  fs::path old = make_file(edits() / "old.m4a");
  Json before = record("local:a", old);
  // The target is the second record, so records()[1] shows it was replaced in place, not moved to
  // the end.
  put_records({record("local:b", tmp_ / "b.wav"), before});
  fs::path out = written(edits() / "new.m4a");
  Result<Json> updated = overwrite_record(app_, "local:a", out, 1234, clock_);
  ASSERT_TRUE(updated.ok()) << updated.error();
  // The expected record is the old one with exactly three keys changed; title, createdAt, status,
  // transcript and segments are kept.
  Json expected = before;
  expected["sourcePath"] = out.string();
  expected["updatedAt"] = "2025-01-31T08:15:09.000Z";
  expected["durationMs"] = 1234;
  EXPECT_EQ(*updated, expected);
  EXPECT_EQ(records()[1], expected);
  // The old export lived in the edits folder: it goes, after the write.
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(out));
  EXPECT_FALSE(fs::exists(partial_path(out)));
}

// A null duration keeps the record's old 5000 rather than writing null.
TEST_F(EditorFilesTest, OverwriteWithoutDurationKeepsTheOldOne) {
  put_records({record("local:a", make_file(edits() / "old.m4a"))});
  Result<Json> updated =
      overwrite_record(app_, "local:a", written(edits() / "new.m4a"), std::nullopt, clock_);
  ASSERT_TRUE(updated.ok()) << updated.error();
  EXPECT_EQ((*updated)["durationMs"], 5000);
}

// The record is re-pointed, but files that are not the program's own exports
// are never deleted.
TEST_F(EditorFilesTest, OverwriteKeepsFilesOutsideTheProgramsContent) {
  // A file outside the program's data folders.
  fs::path user_file = make_file(tmp_ / "home" / "Music" / "interview.wav");
  fs::path linked_target = make_file(tmp_ / "home" / "Music" / "linked.wav");
  fs::create_directories(edits());
  // A link inside the edits folder whose target lies outside: lying in the folder by name is not
  // enough, and the target must survive.
  fs::create_symlink(linked_target, edits() / "link.wav");
  // Under data/live-translations: program data, but not an export, so it is kept.
  fs::path session_track =
      make_file(tmp_ / "data" / "live-translations" / "recovery" / "s1" / "mic.wav");
  struct Case {
    const char* name;
    fs::path old_path;
    fs::path must_remain;
  };
  const Case cases[] = {
      {"a user's file anywhere", user_file, user_file},
      {"a link in the edits folder to a user's file", edits() / "link.wav", linked_target},
      {"a live session's track", session_track, session_track},
  };
  // Each case rewrites the store with one record and writes a fresh partial new.m4a, so earlier
  // iterations leave nothing the next one depends on.
  for (const Case& c : cases) {
    put_records({record("local:a", c.old_path)});
    fs::path out = written(edits() / "new.m4a");
    Result<Json> updated = overwrite_record(app_, "local:a", out, 1, clock_);
    ASSERT_TRUE(updated.ok()) << c.name << ": " << updated.error();
    EXPECT_EQ((*updated)["sourcePath"], out.string()) << c.name;
    // For the link case, what is checked is the link's target, not the link.
    EXPECT_EQ(read_file(c.must_remain), "audio") << c.name;
  }
}

// In vault mode, files under the vault's Transcriptions and Recordings folders count as the
// program's own and are deleted once replaced.
TEST_F(EditorFilesTest, OverwriteDeletesOldExportsInTheVault) {
  ASSERT_TRUE(vault::write_vault_config(app_, {true, (tmp_ / "Vault").string()}).ok());
  fs::path old = make_file(tmp_ / "Vault" / "Transcriptions" / "old.m4a");
  fs::path card = make_file(tmp_ / "Vault" / "Recordings" / "Card" / "rec1.wav");
  put_records({record("local:a", old), record("local:c", card)});
  ASSERT_TRUE(
      overwrite_record(app_, "local:a", written(tmp_ / "Vault" / "Transcriptions" / "n1.m4a"), 1,
                       clock_)
          .ok());
  ASSERT_TRUE(
      overwrite_record(app_, "local:c", written(tmp_ / "Vault" / "Transcriptions" / "n2.m4a"), 1,
                       clock_)
          .ok());
  EXPECT_FALSE(fs::exists(old));
  EXPECT_FALSE(fs::exists(card));
}

// Every refusal leaves the store's bytes unchanged and the old file in place.
TEST_F(EditorFilesTest, OverwriteFailures) {
  fs::path old = make_file(edits() / "old.m4a");
  // Both records point at the same old file; the second has a live-session id.
  put_records({record("local:a", old), record("local:live:s1", old)});
  const std::string before = read_file(store_file());
  struct Case {
    std::string id;
    fs::path output;
    std::string message;
  };
  // A plain file path and a prefix differing in case are refused as not local recordings; the
  // live-session id has its own message; then an unknown id, and an output equal to the record's
  // current file.
  const Case cases[] = {
      {(tmp_ / "talk.wav").string(), edits() / "n.m4a", "覆盖原音频仅支持本地录音"},
      {"Local:a", edits() / "n.m4a", "覆盖原音频仅支持本地录音"},
      {"local:live:s1", edits() / "n.m4a", "实时会话录音不支持覆盖原音频，请另存为新录音"},
      {"local:missing", edits() / "n.m4a", "找不到指定的本地音频记录"},
      {"local:a", old, "输出文件与源文件相同"},
  };
  for (const Case& c : cases) {
    Result<Json> updated = overwrite_record(app_, c.id, c.output, 1, clock_);
    EXPECT_EQ(updated.error(), c.message) << c.id;
  }
  EXPECT_EQ(read_file(store_file()), before);
  EXPECT_TRUE(fs::exists(old));
}

// The store cannot be read, so the overwrite fails there; the old export is not removed even
// though a record might name it.
TEST_F(EditorFilesTest, OverwriteWithAnUnreadableStoreKeepsTheOldFile) {
  fs::path old = make_file(edits() / "old.m4a");
  write_file(store_file(), "[1,");
  Result<Json> updated = overwrite_record(app_, "local:a", edits() / "n.m4a", 1, clock_);
  EXPECT_TRUE(updated.error().starts_with("Local store ")) << updated.error();
  EXPECT_TRUE(fs::exists(old));
}

}  // namespace
}  // namespace kavro::audio_editor
