// store/vault_notes_test.cpp
// Notes as Markdown files in the vault: base names, collisions, renames, the
// index rows (golden), the batch with its events, reading and removal.
#include "store/vault_notes.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>

#include <set>
#include <thread>

#include "base/hashing.h"
#include "store/json_text.h"
#include "store/record_store.h"
#include "store/vault_config.h"
#include "store/vault_testdata_test_support.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kavro::vault {
namespace {
namespace fs = std::filesystem;
using kavro::testing::FakeClock;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;

using test::testdata;

// Fills the golden index's placeholders. Each search resumes just past the inserted text, so a
// root path or hash that happens to contain the placeholder is not rewritten a second time.
std::string replace_all(std::string text, const std::string& from, const std::string& to) {
  for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// While alive, files of more than `bytes` cannot be written (EFBIG): the
// index of the tests below is larger than that, their notes are not.
class FileSizeLimit {
 public:
  // SIGXFSZ is ignored while the limit holds, because its default action ends the process. An
  // over-limit write then fails with EFBIG, and that error reaches the code under test as a
  // status.
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    // Starting from the saved limits keeps the hard limit and lowers only the soft one, so the
    // destructor can raise it back again.
    rlimit limit = saved_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  // Restores both the limit and the signal handler, so later tests in the same process write files
  // freely.
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  // The limits in force before construction, filled by getrlimit and put back on destruction.
  rlimit saved_{};
  sighandler_t old_handler_;
};

// 2025-01-31T08:15:09.007Z
FakeClock fixed_clock() {
  // A fixed instant gives every row's "syncedAt" the same text, which the golden index and
  // byte-for-byte comparisons depend on.
  return FakeClock(std::chrono::system_clock::time_point(std::chrono::milliseconds(1738311309007)));
}

// Each test gets a fresh temporary folder and an enabled vault pointing at "My Vault", a path with
// a blank in it. The vault folder itself is not created here; the write calls make it.
class VaultNotesTest : public ::testing::Test {
 protected:
  VaultNotesTest() { EXPECT_TRUE(write_vault_config(app_, {true, vault_.string()}).ok()); }

  // The store file the vault calls load and save. Tests read it directly to check rows and their
  // order.
  fs::path index_file() const { return tmp_.path() / "data" / "local-vault" / "index.json"; }
  // The names of the entries directly in the vault, folders included, sorted so that comparisons
  // do not depend on directory order. The iterator throws if the vault folder does not exist.
  std::vector<std::string> vault_files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(vault_)) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }

  TempDir tmp_;
  // Declared after tmp_, so the temporary path exists when app_ and vault_ are built from it.
  AppPaths app_ = AppPaths::under(tmp_.path());
  fs::path vault_ = tmp_.path() / "My Vault";
  FakeClock clock_ = fixed_clock();
};

TEST(SanitizeFileBaseName, Table) {
  // Traces for the cut cases. Seventy-nine x's plus " . y" is cut at 80 to the x's and a blank,
  // then trimmed. Seventy-eight x's plus "..yy" is cut to the x's and "..", then the stops are
  // stripped. "Plan . . ." shows a single round: the stops are stripped and the blank trimmed, and
  // the dot this exposes is kept.
  struct Case {
    std::string title;
    std::string base;
  } cases[] = {
      {"  a/b: c?  ", "ab c"},
      {"\"*/:<>?\\|", "untitled"},
      {"", "untitled"},
      {" \u3000 ", "untitled"},
      {"Plan...", "Plan"},
      {"Plan . . .", "Plan . ."},
      {".hidden note", ".hidden note"},
      {"it's (fine) & ok!", "it's (fine) & ok!"},
      {"tab\there\nline\x7f\u0085end", "tabherelineend"},
      {"many   \u2003 blanks", "many blanks"},
      {std::string(100, 'x'), std::string(80, 'x')},
      {std::string(79, 'x') + " . y", std::string(79, 'x')},
      {std::string(78, 'x') + "..yy", std::string(78, 'x')},
      // 80 characters are kept as long as they fit 240 bytes.
      {[] {
         // Each of these characters takes three UTF-8 bytes, so 80 of them come to exactly 240
         // bytes and the character count is the cap that applies.
         std::string s;
         for (int i = 0; i < 90; ++i) s += "字";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 80; ++i) s += "字";
         return s;
       }()},
      {[] {
         // Each emoji takes four UTF-8 bytes, so the 240-byte cap stops the name at 60 characters,
         // well before 80.
         std::string s;
         for (int i = 0; i < 80; ++i) s += "😀";
         return s;
       }(),
       [] {
         std::string s;
         for (int i = 0; i < 60; ++i) s += "😀";
         return s;
       }()},
      {"bad\xff utf8", "bad\uFFFD utf8"},
  };
  // Tab, newline, DEL and U+0085 are dropped as control characters, not turned into blanks. An
  // invalid byte becomes U+FFFD. The title is streamed so that a failure names its case.
  for (const Case& c : cases) {
    EXPECT_EQ(sanitize_file_base_name(c.title), c.base) << c.title;
  }
}

// A note decodes from an object, whose extra members are ignored, or from a three-element array
// read in the order fileId, title, markdown.
TEST(VaultNoteJson, Decoding) {
  EXPECT_EQ(vault_note_from_json(Json::parse(R"({"fileId":"a","title":"T","markdown":"M","x":1})"))
                .value(),
            (VaultNote{"a", "T", "M"}));
  EXPECT_EQ(vault_note_from_json(Json::parse(R"(["a","T","M"])")).value(),
            (VaultNote{"a", "T", "M"}));
  // Each malformed shape must fail with exactly this error text, because callers pass these
  // messages up.
  struct Case {
    const char* json;
    const char* error;
  } cases[] = {
      {R"({"fileId":"a","markdown":"M"})", "missing field `title`"},
      {R"({"fileId":"a","title":3,"markdown":"M"})", "invalid type for `title`: expected a string"},
      {R"(["a","T"])", "invalid length 2, expected 3 elements"},
      {R"("note")", "invalid type: expected struct VaultNote"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(vault_note_from_json(Json::parse(c.json)).error(), c.error) << c.json;
  }
}

// The second "Plan" gets the "note2" suffix. The third title traces as follows: ':' and '?' are
// dropped, the ideographic space becomes one blank, the outer blanks are trimmed and the two stops
// are stripped, giving "会议 纪要".
TEST_F(VaultNotesTest, WritesFilesByteForByteWithGoldenIndex) {
  const std::string plan = testdata("note_plan.md");
  const std::string meeting = "# 会议\n\r\n\tbody without final newline";
  // The plan text is read from test data, and the meeting text mixes CRLF, a tab and no final
  // newline, to show that note bytes are written unchanged.
  ASSERT_TRUE(vault_write_note(app_, {"note-1", "Plan", plan}, clock_).ok());
  ASSERT_TRUE(vault_write_note(app_, {"note-2", "Plan", plan}, clock_).ok());
  ASSERT_TRUE(vault_write_note(app_, {"note-3", " 会议:\u3000纪要?.. ", meeting}, clock_).ok());
  // "Plan-note2.md" sorts before "Plan.md" because '-' comes before '.' in byte order.
  EXPECT_EQ(vault_files(), (std::vector<std::string>{"Plan-note2.md", "Plan.md", "会议 纪要.md"}));
  EXPECT_EQ(read_file(vault_ / "Plan.md"), plan);
  EXPECT_EQ(read_file(vault_ / "Plan-note2.md"), plan);
  EXPECT_EQ(read_file(vault_ / "会议 纪要.md"), meeting);
  // The placeholders make the golden text independent of the temporary folder and of the note
  // contents. Everything else, formatting included, must match byte for byte.
  std::string golden = testdata("notes_index.json");
  golden = replace_all(golden, "@ROOT@", vault_.string());
  golden = replace_all(golden, "@HASH_PLAN@", sha256_hex(plan));
  golden = replace_all(golden, "@HASH_MEETING@", sha256_hex(meeting));
  EXPECT_EQ(read_file(index_file()), golden);
}

// The suffix is the first six ASCII letters and digits of the whole id, its
// prefix included ("Plan-todo1b.md", "Plan-note2.md"); a taken suffixed name
// gives way to a longer one, then to a numbered one, so no two ids of one
// title share a file even where their short suffixes are all alike.
TEST_F(VaultNotesTest, CollisionSuffixComesFromTheWholeIdAndRepeats) {
  // Traces for the "inspiration" cases. The first takes the bare name. The second takes the
  // six-character suffix "inspir". The third finds that taken and uses twelve characters,
  // "inspiration1". The fourth finds both taken and uses every letter and digit of its id.
  struct Case {
    const char* id;
    const char* file;
  } cases[] = {
      {"inspiration:1b4e28ba-0000", "Plan.md"},
      {"inspiration:1b4e28ba-1111", "Plan-inspir.md"},
      {"inspiration:1b4e28ba-2222", "Plan-inspiration1.md"},
      {"inspiration:1b4e28ba-3333", "Plan-inspiration1b4e28ba3333.md"},
      {"todo:1b4e28ba-2fa1", "Plan-todo1b.md"},
      {"todo-1b4e28", "Plan-todo1b4e28.md"},
      {"todo/1b4e28", "Plan-todo1b-2.md"},
      {"note-2", "Plan-note2.md"},
      {"::", "Plan-.md"},  // no letters or digits at all
      {"::-", "Plan-2.md"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(vault_write_note(app_, {c.id, "Plan", c.id}, clock_).ok()) << c.id;
  }
  // Rows keep their first-added order, so the i-th row belongs to the i-th case.
  Result<std::vector<Json>> rows = store::read_array(index_file());
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ((*rows)[i]["fileName"], cases[i].file) << cases[i].id;
    EXPECT_EQ(read_file(vault_ / cases[i].file), cases[i].id);
    EXPECT_TRUE(is_candidate_file_name(cases[i].id, "Plan", cases[i].file)) << cases[i].id;
  }
  // Numbered names are accepted beyond any the naming actually tried. The list below shows that
  // 100000 is already out of reach.
  EXPECT_TRUE(is_candidate_file_name("todo:1b4e28", "Plan", "Plan-todo1b-99999.md"));
  // Names the user gives copies, numbers the naming never reaches, and a
  // suffix without the id's prefix.
  for (const char* name :
       {"Plan (copy).md", "Plan copy.md", "Plan 2.md", "Plan-2.md", "Plan-todo1b-1.md",
        "Plan-todo1b-02.md", "Plan-todo1b-100000.md", "Plan-todo1b-2x.md", "Plan-todo1b-.md",
        "Plan-1b4e28.md", "Plan.md.md", "plan.md"}) {
    // Rejected names include "Plan-2.md", which lacks the id's suffix for this key. Also rejected
    // are numbers 1 and zero-padded numbers, which the numbering never gives, and "plan.md", whose
    // case differs from the title.
    EXPECT_FALSE(is_candidate_file_name("todo:1b4e28", "Plan", name)) << name;
  }
}

// The second note sees the first one's row within the same batch, so it takes a suffixed name
// instead of overwriting "Plan.md". One progress event is emitted per note.
TEST_F(VaultNotesTest, SameTitleInOneBatchGetsSeparateFiles) {
  std::vector<Json> events;
  Result<VaultBatchSummary> summary = vault_write_notes(
      app_, {{"note-1", "Plan", "one"}, {"note-2", "Plan", "two"}},
      [&](std::string_view, const Json& payload) { events.push_back(payload); }, clock_);
  ASSERT_TRUE(summary.ok()) << summary.error();
  EXPECT_EQ(read_file(vault_ / "Plan.md"), "one");
  EXPECT_EQ(read_file(vault_ / "Plan-note2.md"), "two");
  EXPECT_EQ(events.size(), 2u);
}

// "Plan.md" exists and no row names it, so it is never free for this note. On the rewrite the
// note's own row names "Plan-note1.md" in this folder, which keeps that file.
TEST_F(VaultNotesTest, UsersOwnFileIsNeverOverwritten) {
  write_file(vault_ / "Plan.md", "the user's own plan");
  ASSERT_TRUE(vault_write_note(app_, {"note-1", "Plan", "ours"}, clock_).ok());
  EXPECT_EQ(read_file(vault_ / "Plan.md"), "the user's own plan");
  EXPECT_EQ(read_file(vault_ / "Plan-note1.md"), "ours");
  // Rewriting the note keeps its own file.
  ASSERT_TRUE(vault_write_note(app_, {"note-1", "Plan", "ours v2"}, clock_).ok());
  EXPECT_EQ(vault_files(), (std::vector<std::string>{"Plan-note1.md", "Plan.md"}));
  EXPECT_EQ(read_file(vault_ / "Plan-note1.md"), "ours v2");
}

// A rename leaves only the new file on disk, and the one row is updated in place rather than added
// to.
TEST_F(VaultNotesTest, RenameWritesTheNewFileAndDeletesTheOld) {
  ASSERT_TRUE(vault_write_note(app_, {"note-1", "Plan", "v1"}, clock_).ok());
  ASSERT_TRUE(vault_write_note(app_, {"note-1", "Plan B", "v2"}, clock_).ok());
  EXPECT_EQ(vault_files(), (std::vector<std::string>{"Plan B.md"}));
  EXPECT_EQ(read_file(vault_ / "Plan B.md"), "v2");
  Result<std::vector<Json>> rows = store::read_array(index_file());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["fileName"], "Plan B.md");
}

TEST_F(VaultNotesTest, RenameWhoseIndexCannotBeSavedKeepsTheOldNote) {
  // Both rounds share one fixture, so the batch round begins from the state the single round left,
  // with only "Plan.md" on disk.
  for (bool batch : {false, true}) {
    SCOPED_TRACE(batch ? "batch" : "single");
    ASSERT_TRUE(vault_write_note(app_, {"note-1", "Plan", "v1"}, clock_).ok());
    Status renamed;
    {
      // The 64-byte limit lets the small note text be written but not the index. The scope ends
      // before the checks, so reading and later saves run without the limit.
      FileSizeLimit limit(64);
      if (batch) {
        renamed = vault_write_notes(app_, {{"note-1", "Plan B", "v2"}}, nullptr, clock_).status();
      } else {
        renamed = vault_write_note(app_, {"note-1", "Plan B", "v2"}, clock_);
      }
    }
    // The save's error is passed up as the write call's own message.
    EXPECT_EQ(renamed.message(), "File too large (os error 27)");
    EXPECT_EQ(vault_read_note(app_, "note-1").value(), std::optional<std::string>("v1"));
    // The rename leaves no "Plan B.md" behind, so the failed save costs neither the old note nor a
    // stray file.
    EXPECT_EQ(vault_files(), (std::vector<std::string>{"Plan.md"}));
  }
}

TEST_F(VaultNotesTest, FailedSaveAfterTheNewFileIsWrittenKeepsTheOldNote) {
  ASSERT_TRUE(vault_write_note(app_, {"note-1", "Plan", "v1"}, clock_).ok());
  ASSERT_TRUE(vault_write_note(app_, {"note-2", "Keep", "k"}, clock_).ok());
  Result<VaultIndex> index = VaultIndex::load(index_file());
  ASSERT_TRUE(index.ok());
  // The limit is created from inside the hook and removed here, so it covers only the part after
  // the new files are written.
  std::optional<FileSizeLimit> limit;
  // The index can no longer be saved once the new files are written.
  Result<std::vector<Status>> written =
      write_notes_with_index(vault_, {{"note-1", "Plan B", "v2"}, {"note-2", "Keep", "k2"}}, *index,
                             clock_, [&](size_t i) {
                               // Per the comment above, the hook's call with 1 comes after the new
                               // files are written, so only the index save meets the limit.
                               if (i == 1) limit.emplace(64);
                             });
  limit.reset();
  EXPECT_EQ(written.error(), "File too large (os error 27)");
  EXPECT_EQ(vault_read_note(app_, "note-1").value(), std::optional<std::string>("v1"));
  EXPECT_EQ(read_file(vault_ / "Plan.md"), "v1");
  // "Plan B.md" now exists with no row naming it. The repair below must clear it while keeping
  // "Plan.md" and "Keep.md".
  EXPECT_EQ(read_file(vault_ / "Plan B.md"), "v2");  // written, but no row names it yet
  // The next start clears the file no row names; the next save renames for good.
  ASSERT_TRUE(repair_vault_notes(app_, clock_).ok());
  EXPECT_EQ(vault_files(), (std::vector<std::string>{"Keep.md", "Plan.md"}));
  ASSERT_TRUE(vault_write_note(app_, {"note-1", "Plan B", "v3"}, clock_).ok());
  EXPECT_EQ(vault_files(), (std::vector<std::string>{"Keep.md", "Plan B.md"}));
  EXPECT_EQ(vault_read_note(app_, "note-1").value(), std::optional<std::string>("v3"));
  const std::vector<Json> rows = store::read_array(index_file()).value();
  for (const Json& row : rows) {
    // After the repair and a completed rename, no row still lists strays.
    EXPECT_FALSE(row.contains("strays")) << row.dump();
  }
}

TEST_F(VaultNotesTest, RenameCutShortBeforeTheOldFileGoesLeavesOneFileAfterTheRepair) {
  // Two interruptions are staged. First, "Plan.md" is overwritten so that it no longer matches its
  // row's hash. Second, the rows naming "Plan B.md" are saved, and the call is cut short before
  // "Plan.md" is removed.
  ASSERT_TRUE(vault_write_note(app_, {"note-1", "Plan", "v1"}, clock_).ok());
  // A save of the same name cut short once its file was replaced: the row
  // still holds the hash of v1.
  write_file(vault_ / "Plan.md", "v2");
  // A rename cut short once its rows are saved, before the old file goes.
  struct CutShort {};
  {
    Result<VaultIndex> index = VaultIndex::load(index_file());
    ASSERT_TRUE(index.ok());
    EXPECT_THROW(write_notes_with_index(vault_, {{"note-1", "Plan B", "v3"}}, *index, clock_,
                                        [&](size_t) {
                                          // Saving and then throwing from the hook stands for a
                                          // process killed just after the rows reach disk.
                                          EXPECT_TRUE(index->save().ok());
                                          throw CutShort{};
                                        }),
                 CutShort);
  }
  EXPECT_EQ(vault_files(), (std::vector<std::string>{"Plan B.md", "Plan.md"}));
  ASSERT_TRUE(repair_vault_notes(app_, clock_).ok());
  // "Plan.md", which holds neither the rows' file nor v1, is still cleared, so exactly one file
  // remains for the note.
  EXPECT_EQ(vault_files(), (std::vector<std::string>{"Plan B.md"}));
  EXPECT_EQ(vault_read_note(app_, "note-1").value(), std::optional<std::string>("v3"));
}

TEST_F(VaultNotesTest, StraysAreClearedOnlyWhileTheyHoldWhatWasWritten) {
  ASSERT_TRUE(vault_write_note(app_, {"note-1", "Plan", "v1"}, clock_).ok());
  Result<VaultIndex> index = VaultIndex::load(index_file());
  ASSERT_TRUE(index.ok());
  const std::string root = vault_.string();
  // Left by writes cut short: one as written, one the user has since changed,
  // one never written, one in a folder the vault has left, and one that
  // names the row's own file.
  write_file(vault_ / "Ours.md", "as written");
  write_file(vault_ / "Edited.md", "the user's edit");
  write_file(tmp_.path() / "Old Vault" / "Elsewhere.md", "as written");
  index->add_stray("note-1", "Ours.md", sha256_hex("as written"), root);
  index->add_stray("note-1", "Edited.md", sha256_hex("as written"), root);
  index->add_stray("note-1", "Never.md", sha256_hex("x"), root);
  index->add_stray("note-1", "Elsewhere.md", sha256_hex("as written"),
                   (tmp_.path() / "Old Vault").string());
  index->add_stray("note-1", "Plan.md", sha256_hex("v1"), root);
  // This row has strays and no file name, so it disappears once its strays are forgotten; the
  // index ends with one row.
  index->add_stray("note-9", "Announced.md", sha256_hex("n"), root);  // a row of strays only
  // The strays reach disk so that the repair, which loads the index anew, sees them.
  ASSERT_TRUE(index->save().ok());
  ASSERT_TRUE(repair_vault_notes(app_, clock_).ok());
  EXPECT_EQ(vault_files(), (std::vector<std::string>{"Edited.md", "Plan.md"}));
  EXPECT_EQ(read_file(tmp_.path() / "Old Vault" / "Elsewhere.md"), "as written");
  Result<std::vector<Json>> rows = store::read_array(index_file());
  ASSERT_EQ(rows->size(), 1u);
  // Every stray is forgotten, including those whose files were kept or never existed.
  EXPECT_FALSE((*rows)[0].contains("strays"));
  EXPECT_EQ(vault_read_note(app_, "note-1").value(), std::optional<std::string>("v1"));
}

TEST_F(VaultNotesTest, StartUpRepointsARowWhoseFileAnOlderWriteDeleted) {
  // An older program deleted "Plan-note1.md" after writing "Plan.md" and was
  // killed before saving the index that names it.
  ASSERT_TRUE(store::write_array(index_file(), {Json{{"fileName", "Plan-note1.md"},
                                                     {"hash", "0"},
                                                     {"id", "note-1"},
                                                     {"root", vault_.string()},
                                                     {"title", "Plan"}},
                                                Json{{"fileName", "Kept.md"},
                                                     {"hash", "0"},
                                                     {"id", "note-2"},
                                                     {"root", vault_.string()},
                                                     {"title", "Gone"}}})
                  .ok());
  write_file(vault_ / "Plan.md", "newer text");
  write_file(vault_ / "Kept.md", "note 2");
  write_file(vault_ / "Other.md", "the user's");
  // Before the repair the row's file is missing, so reading gives nothing rather than an error.
  EXPECT_EQ(vault_read_note(app_, "note-1").value(), std::nullopt);
  ASSERT_TRUE(repair_vault_notes(app_, clock_).ok());
  EXPECT_EQ(vault_read_note(app_, "note-1").value(), std::optional<std::string>("newer text"));
  // The re-pointed row takes the hash of the file as found.
  EXPECT_EQ(store::read_array(index_file()).value()[0]["hash"], sha256_hex("newer text"));
  // The next save of that title keeps to the one file.
  ASSERT_TRUE(vault_write_note(app_, {"note-1", "Plan", "next"}, clock_).ok());
  // The next write keeps to "Plan.md" instead of making a second file. "Other.md" matches no
  // title's candidates and is never touched.
  EXPECT_EQ(vault_files(), (std::vector<std::string>{"Kept.md", "Other.md", "Plan.md"}));
  EXPECT_EQ(read_file(vault_ / "Plan.md"), "next");
  // A row whose file is gone and whose title has no file stays as it is.
  fs::remove(vault_ / "Kept.md");
  ASSERT_TRUE(repair_vault_notes(app_, clock_).ok());
  // "Gone" has no candidate file, so its row keeps its old file name even though that file is now
  // missing.
  EXPECT_EQ(store::read_array(index_file()).value()[1]["fileName"], "Kept.md");
  EXPECT_EQ(read_file(vault_ / "Other.md"), "the user's");
}

TEST_F(VaultNotesTest, BatchCountsFailuresAndEmitsAfterEveryNote) {
  // The row names "B.md" in this folder, so naming picks it as the note's own file, and the write
  // then fails on a directory.
  fs::create_directories(vault_ / "B.md");  // the second note's own file is a folder
  ASSERT_TRUE(
      store::write_array(index_file(),
                         {Json{{"fileName", "B.md"}, {"id", "b"}, {"root", vault_.string()}}})
          .ok());
  std::vector<std::pair<std::string, Json>> events;
  Result<VaultBatchSummary> summary = vault_write_notes(
      app_, {{"a", "A", "a"}, {"b", "B", "b"}, {"c", "C", "c"}},
      [&](std::string_view event, const Json& payload) {
        events.emplace_back(std::string(event), payload);
      },
      clock_);
  ASSERT_TRUE(summary.ok()) << summary.error();
  // The failure is counted and reported with the note's title in front of the system error. The
  // batch goes on to "C".
  EXPECT_EQ(*summary, (VaultBatchSummary{2, 1, {"B: Is a directory (os error 21)"}}));
  EXPECT_EQ(to_json(*summary).dump(),
            R"j({"written":2,"failed":1,"errors":["B: Is a directory (os error 21)"]})j");
  // An event follows every note, the failed one included. "done" counts the notes handled so far
  // out of "total".
  ASSERT_EQ(events.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(events[i].first, "vault-sync-progress");
    EXPECT_EQ(
        events[i].second.dump(),
        Json({{"done", i + 1}, {"title", std::string(1, char('A' + i))}, {"total", 3}}).dump());
  }
  EXPECT_EQ(read_file(vault_ / "A.md"), "a");
  EXPECT_EQ(read_file(vault_ / "C.md"), "c");
}

TEST_F(VaultNotesTest, EmptyBatchWritesTheIndexAndCountsNothing) {
  Result<VaultBatchSummary> summary = vault_write_notes(app_, {}, nullptr, clock_);
  ASSERT_TRUE(summary.ok());
  EXPECT_EQ(*summary, VaultBatchSummary{});
  // Even an empty batch saves the index, as an empty array with no trailing newline.
  EXPECT_EQ(read_file(index_file()), "[]");
}

TEST_F(VaultNotesTest, DisabledOrUnconfiguredVaultRefusesWrites) {
  ASSERT_TRUE(write_vault_config(app_, {false, vault_.string()}).ok());
  int events = 0;
  auto emit = [&](std::string_view, const Json&) { ++events; };
  // A disabled vault is refused before any note is handled, so no events are emitted.
  EXPECT_EQ(vault_write_note(app_, {"a", "A", "a"}, clock_).message(), "Local vault is disabled");
  EXPECT_EQ(vault_write_notes(app_, {{"a", "A", "a"}}, emit, clock_).error(),
            "Local vault is disabled");
  EXPECT_EQ(events, 0);
  // A folder text of only white space counts as not configured, and no folder is created for it.
  ASSERT_TRUE(write_vault_config(app_, {true, " \t "}).ok());
  EXPECT_EQ(vault_write_note(app_, {"a", "A", "a"}, clock_).message(),
            "Vault folder is not configured");
  EXPECT_FALSE(fs::exists(vault_));
}

TEST_F(VaultNotesTest, ReadNote) {
  ASSERT_TRUE(vault_write_note(app_, {"note-1", "Plan", "# Plan\n"}, clock_).ok());
  EXPECT_EQ(vault_read_note(app_, "note-1").value(), std::optional<std::string>("# Plan\n"));
  EXPECT_EQ(vault_read_note(app_, "note-9").value(), std::nullopt);
  // A file that is not valid UTF-8 reads as no note rather than as an error.
  write_file(vault_ / "Plan.md", "\xff not utf-8");
  EXPECT_EQ(vault_read_note(app_, "note-1").value(), std::nullopt);
  fs::remove(vault_ / "Plan.md");
  EXPECT_EQ(vault_read_note(app_, "note-1").value(), std::nullopt);
  // A missing file reads as no note, but its row is kept.
  EXPECT_EQ(store::read_array(index_file())->size(), 1u);  // the row stays
  ASSERT_TRUE(write_vault_config(app_, {false, vault_.string()}).ok());
  EXPECT_EQ(vault_read_note(app_, "note-1").value(), std::nullopt);
}

TEST_F(VaultNotesTest, RemoveNote) {
  ASSERT_TRUE(vault_write_note(app_, {"note-1", "Plan", "p"}, clock_).ok());
  ASSERT_TRUE(vault_write_note(app_, {"note-2", "Keep", "k"}, clock_).ok());
  ASSERT_TRUE(vault_remove_note(app_, "note-1").ok());
  EXPECT_EQ(vault_files(), (std::vector<std::string>{"Keep.md"}));
  Result<std::vector<Json>> rows = store::read_array(index_file());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0]["id"], "note-2");
  // Unknown id: nothing is written.
  const auto stamp = fs::last_write_time(index_file());
  const std::string before = read_file(index_file());
  ASSERT_TRUE(vault_remove_note(app_, "note-9").ok());
  EXPECT_EQ(read_file(index_file()), before);
  EXPECT_EQ(fs::last_write_time(index_file()), stamp);
  // Vault off: nothing happens.
  ASSERT_TRUE(write_vault_config(app_, {false, vault_.string()}).ok());
  // With the vault off, removal succeeds without deleting anything.
  ASSERT_TRUE(vault_remove_note(app_, "note-2").ok());
  EXPECT_EQ(vault_files(), (std::vector<std::string>{"Keep.md"}));
}

// Each row records the folder it was written in. After the vault moves, a same-named file in the
// new folder is not the row's file, and files in the old folder are no longer touched.
TEST_F(VaultNotesTest, AfterTheVaultMovesTheUsersSameNamedFilesAreLeftAlone) {
  ASSERT_TRUE(vault_write_note(app_, {"note-1", "Plan", "ours"}, clock_).ok());
  const fs::path moved = tmp_.path() / "Other Vault";
  ASSERT_TRUE(write_vault_config(app_, {true, moved.string()}).ok());
  write_file(moved / "Plan.md", "user's file in the new folder");
  // Renaming the note does not delete the user's Plan.md in the new folder.
  ASSERT_TRUE(vault_write_note(app_, {"note-1", "Renamed", "ours v2"}, clock_).ok());
  EXPECT_EQ(read_file(moved / "Plan.md"), "user's file in the new folder");
  EXPECT_EQ(read_file(moved / "Renamed.md"), "ours v2");
  // The old folder keeps its file: it is no longer the vault.
  EXPECT_EQ(read_file(vault_ / "Plan.md"), "ours");

  ASSERT_TRUE(vault_write_note(app_, {"note-2", "Other", "x"}, clock_).ok());
  write_file(vault_ / "Other.md", "user's file in the first folder");
  ASSERT_TRUE(write_vault_config(app_, {true, vault_.string()}).ok());
  // The row's root is the other folder, so the user's "Other.md" in this folder is not deleted.
  ASSERT_TRUE(vault_remove_note(app_, "note-2").ok());  // written in the other folder
  EXPECT_EQ(read_file(vault_ / "Other.md"), "user's file in the first folder");
}

// Threads write, rename (as a batch) and remove notes at once, several with
// one title: every answered note keeps its row and its own file, and the
// index, edited in place between its saves, is on disk exactly as the whole
// rows serialised afresh.
TEST_F(VaultNotesTest, OverlappingCallsKeepEachOthersRows) {
  // Of each thread's six notes, one in three is removed and one in three is renamed by a batch.
  // That leaves 4 × 6 × 2 / 3 = 16 live ids.
  constexpr int kThreads = 4, kEach = 6;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        const std::string id = "note-" + std::to_string(t) + "-" + std::to_string(i);
        const std::string n = std::to_string(i);
        // Every thread shares app_ and clock_, so these calls contend for the same index file and
        // its lock.
        EXPECT_TRUE(vault_write_note(app_, {id, "Plan " + n, id}, clock_).ok());
        if (i % 3 == 1) {
          EXPECT_TRUE(vault_remove_note(app_, id).ok());
        }
        if (i % 3 == 2) {
          Result<VaultBatchSummary> renamed =
              vault_write_notes(app_, {{id, "Renamed " + n, id + " v2"}}, nullptr, clock_);
          EXPECT_EQ(renamed.value().written, 1u);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  std::set<std::string> ids;
  const std::vector<Json> rows = store::read_array(index_file()).value();
  for (const Json& row : rows) {
    ids.insert(row["id"].get<std::string>());
    EXPECT_FALSE(row.contains("strays")) << row.dump();
  }
  EXPECT_EQ(ids.size(), size_t{kThreads * kEach * 2 / 3});
  // One file per live row means no stray file and no pre-rename name survived the overlapping
  // calls.
  EXPECT_EQ(vault_files().size(), ids.size());
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kEach; ++i) {
      const std::string id = "note-" + std::to_string(t) + "-" + std::to_string(i);
      std::optional<std::string> text;
      if (i % 3 == 0) text = id;
      if (i % 3 == 2) text = id + " v2";
      EXPECT_EQ(vault_read_note(app_, id).value(), text) << id;
    }
  }
  // Parsing the saved text and pretty-printing it again must give the same bytes. This shows that
  // the in-place edits leave the file as a full rewrite of every row would.
  const std::string written = read_file(index_file());
  EXPECT_EQ(written, store::pretty_json_array(
                         store::parse_json_text(written).value().get<std::vector<Json>>()));
}

}  // namespace
}  // namespace kavro::vault
