// store/vault_mirror_test.cpp
// The journal and task mirror: golden Markdown (front matter exact), titles,
// attachments and their safety, unchanged records, names shared across
// Journal and Tasks, and deletion.
#include "store/vault_mirror.h"

#include <gtest/gtest.h>

#include <functional>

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

// Lists every file and folder under `folder`, recursively, as sorted paths relative to it, so
// expected listings can be written in a fixed order. A missing folder sets `ec` and ends the loop
// at once, giving an empty list instead of an exception.
std::vector<std::string> listing(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(folder, ec)) {
    names.push_back(fs::relative(e.path(), folder).string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A full quick note for the golden test. Its images include a path that climbs out of the media
// folder, a file that is never created, an entry that is not an object, and a non-string file
// name. Only the files that exist inside the note's own media folder are expected to be copied.
const char kFullNote[] = R"({
  "id": "inspiration:123",
  "text": "  ## Weekly plan\n\nBuy milk\n",
  "createdAt": "2024-05-01T08:00:00.000Z",
  "updatedAt": "2024-05-02T09:30:00.000Z",
  "tags": ["work", 3, "kavro"],
  "images": [{"file": "a.png"}, {"file": "../evil.png"}, {"file": "b.jpg"}, "x", {"file": 5}],
  "audio": {"file": "rec.m4a"},
  "transcript": "  hello world \n"
})";

// A finished to-do whose title has surrounding spaces. It is expected as "Ship it.md", so the
// title is trimmed before it is used as a name.
const char kDoneTodo[] = R"({
  "id": "todo:1b4e28ba-2fa1-11d2-883f-0016d3cca427",
  "title": "  Ship it ",
  "createdAt": "2024-04-30T10:00:00.000Z",
  "updatedAt": "2024-05-01T10:00:00.000Z",
  "completed": true,
  "dueDate": "2024-05-01T09:00:00Z"
})";

// `data()` is the data folder under the temp dir. `off_root()` is where the mirror writes while
// the vault is off. `index_file()` holds one row per mirrored record.
class VaultMirrorTest : public ::testing::Test {
 protected:
  fs::path data() const { return tmp_.path() / "data"; }
  fs::path off_root() const { return data() / "vault"; }
  fs::path index_file() const { return data() / "local-vault-entries" / "index.json"; }
  std::vector<Json> rows() const { return store::read_array(index_file()).value(); }
  // Points the mirror at `vault_` instead of `off_root()`. Tests that never call this write under
  // `off_root()`.
  void vault_on() { ASSERT_TRUE(write_vault_config(app_, {true, vault_.string()}).ok()); }

  TempDir tmp_;
  AppPaths app_ = AppPaths::under(tmp_.path());
  fs::path vault_ = tmp_.path() / "Vault";
  FakeClock clock_;
};

TEST(YamlString, QuotesAndEscapes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\b\t\n\f\r", "\"\\b\\t\\n\\f\\r\""},
      {std::string("\x01\x1f\x00", 3), "\"\\u0001\\u001f\\u0000\""},
      {"\x7f/é 🔊", "\"\x7f/é 🔊\""},
      {"key: value # x", "\"key: value # x\""},
  };
  for (const Case& c : cases) EXPECT_EQ(yaml_string(c.in), c.out);
}

// With the vault on, attachments come from `vault_`/Inspirations and land in attachments/<id
// suffix>/. "../evil.png" resolves outside 123/ and is not copied, and the missing b.jpg is
// skipped. The index row records both the file name and the root it was written in.
TEST_F(VaultMirrorTest, JournalGoldenWithAttachmentsCopiedSafely) {
  vault_on();
  const fs::path media = vault_ / "Inspirations";  // content kind 0 with the vault on
  write_file(media / "123" / "a.png", "png bytes");
  write_file(media / "123" / "rec.m4a", "audio bytes");
  write_file(media / "evil.png", "outside");  // b.jpg does not exist
  (void)sync_journal(app_, Json::parse(kFullNote), clock_);
  EXPECT_EQ(read_file(vault_ / "Journal" / "Weekly plan.md"), testdata("journal_full.md"));
  EXPECT_EQ(read_file(vault_ / "attachments" / "123" / "a.png"), "png bytes");
  EXPECT_EQ(read_file(vault_ / "attachments" / "123" / "rec.m4a"), "audio bytes");
  EXPECT_EQ(listing(vault_ / "attachments"),
            (std::vector<std::string>{"123", "123/a.png", "123/rec.m4a"}));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0]["fileName"], "Weekly plan.md");
  EXPECT_EQ(rows()[0]["root"], vault_.string());
}

// The vault stays off here, so every file goes under `off_root()`. A note with empty text is named
// from its audio label plus createdAt as yyyymmdd. For the second to-do, the quote and backslash
// in its title do not appear in the file name "Say hinow.md".
TEST_F(VaultMirrorTest, VoiceNoteAndTasksGolden) {
  (void)sync_journal(app_, Json::parse(R"({"id": "inspiration:9f1c", "text": "",
                               "createdAt": "2024-05-01T08:00:00.000Z",
                               "audio": {"file": "voice.m4a"}})"),
                     clock_);
  (void)sync_task(app_, Json::parse(kDoneTodo), clock_);
  (void)sync_task(app_,
                  Json{{"id", "todo:42"},
                       {"title", "Say \"hi\"\\now"},
                       {"completed", "yes"},
                       {"dueDate", " x\nevil: 1 "}},
                  clock_);
  EXPECT_EQ(read_file(off_root() / "Journal" / "语音记录 20240501.md"),
            testdata("journal_voice.md"));
  EXPECT_EQ(read_file(off_root() / "Tasks" / "Ship it.md"), testdata("task_done.md"));
  EXPECT_EQ(read_file(off_root() / "Tasks" / "Say hinow.md"), testdata("task_open.md"));
}

// Each case gives the file name the index row records, or nullopt when no row is made. In t1,
// leading blank lines, heading marks, spaces and the CR are dropped. The t4 date is too short to
// use, so t4 falls back to the bare name that t3 already holds and takes the short suffix. In t5,
// a first line of only heading marks gives no title, and t6 has a non-string id.
TEST_F(VaultMirrorTest, Titles) {
  struct Case {
    Json note;
    std::optional<std::string> file;  // absent: not mirrored
  } cases[] = {
      {{{"id", "inspiration:t1"}, {"text", "\n\n  ##  Weekly plan  \r\nmore"}}, "Weekly plan.md"},
      {{{"id", "inspiration:t2"}, {"createdAt", "2024-05-01"}}, "语音记录 20240501.md"},
      {{{"id", "inspiration:t3"}}, "语音记录.md"},
      {{{"id", "inspiration:t4"}, {"createdAt", "2024-05"}}, "语音记录-inspir.md"},
      {{{"id", "inspiration:t5"}, {"text", "   ###  \nsecond line"}}, std::nullopt},
      {{{"id", 7}, {"text", "numbers are no id"}}, std::nullopt},
  };
  // The cases share one index and run in order, so an earlier case's name can push a later one to
  // a suffix, as with t4.
  for (const Case& c : cases) {
    (void)sync_journal(app_, c.note, clock_);
    SCOPED_TRACE(c.note.dump());
    std::optional<std::string> file;
    // `value_or` covers the case where no index has been written yet.
    for (const Json& row : store::read_array(index_file()).value_or({})) {
      if (row["id"] == c.note["id"]) file = row["fileName"].get<std::string>();
    }
    EXPECT_EQ(file, c.file);
  }
  // A long first line is cut to 80 characters for the heading and the name.
  (void)sync_journal(app_, Json{{"id", "inspiration:long"}, {"text", std::string(100, 'w')}},
                     clock_);
  // 100 'w's give an 80-character file name and heading, while the body below keeps all 100.
  const std::string md = read_file(off_root() / "Journal" / (std::string(80, 'w') + ".md"));
  EXPECT_NE(md.find("\n# " + std::string(80, 'w') + "\n\n" + std::string(100, 'w') + "\n\n"),
            std::string::npos);
}

// "Kavro" does not match "kavro" exactly, so "kavro" is still put first and the other tags keep
// their order.
TEST_F(VaultMirrorTest, KavroTagIsPutFirstUnlessPresentExactly) {
  (void)sync_journal(
      app_, Json{{"id", "inspiration:a"}, {"text", "A"}, {"tags", {"work", "Kavro"}}}, clock_);
  EXPECT_NE(read_file(off_root() / "Journal" / "A.md")
                .find("tags:\n  - \"kavro\"\n  - \"work\"\n  - \"Kavro\"\n---"),
            std::string::npos);
}

// The second sync, an hour later on the fake clock, must leave both the file's mtime and the index
// bytes untouched. So "unchanged" is judged by content, not time.
TEST_F(VaultMirrorTest, UnchangedRecordIsWrittenOnce) {
  const Json note = Json::parse(kFullNote);
  (void)sync_journal(app_, note, clock_);
  const fs::path file = off_root() / "Journal" / "Weekly plan.md";
  const std::string index_before = read_file(index_file());
  // Compared after the next sync to show the file was not rewritten.
  const auto stamp = fs::last_write_time(file);
  clock_.advance(std::chrono::hours(1));
  (void)sync_journal(app_, note, clock_);
  EXPECT_EQ(fs::last_write_time(file), stamp);
  EXPECT_EQ(read_file(index_file()), index_before);
  // A deleted file is written again.
  fs::remove(file);
  (void)sync_journal(app_, note, clock_);
  EXPECT_EQ(read_file(file), testdata("journal_full.md"));
}

TEST_F(VaultMirrorTest, NamesAreSharedAcrossJournalAndTasksWithRealSuffixes) {
  (void)sync_journal(app_, Json{{"id", "inspiration:77aa"}, {"text", "Plan"}}, clock_);
  (void)sync_task(app_, Json{{"id", "todo:1b4e28ba-2fa1"}, {"title", "Plan"}}, clock_);
  (void)sync_task(app_, Json{{"id", "todo:1b4e99ff-0000"}, {"title", "Plan"}}, clock_);
  (void)sync_journal(app_, Json{{"id", "inspiration:88bb"}, {"text", "Plan"}}, clock_);
  // Every quick note's short suffix is "inspir": a third note of the title
  // takes the longer one, and none shares another's file.
  (void)sync_journal(app_, Json{{"id", "inspiration:99cc"}, {"text", "Plan"}}, clock_);
  EXPECT_EQ(listing(off_root()),
            (std::vector<std::string>{"Journal", "Journal/Plan-inspir.md",
                                      "Journal/Plan-inspiration9.md", "Journal/Plan.md", "Tasks",
                                      "Tasks/Plan-todo1b.md", "Tasks/Plan-todo1b4e99ff.md"}));
  EXPECT_NE(read_file(off_root() / "Journal" / "Plan-inspir.md").find("inspiration:88bb"),
            std::string::npos);
  EXPECT_NE(read_file(off_root() / "Journal" / "Plan-inspiration9.md").find("inspiration:99cc"),
            std::string::npos);
}

TEST_F(VaultMirrorTest, UsersOwnFileIsNeverOverwrittenAndRenamesDeleteOnlyOurs) {
  write_file(off_root() / "Tasks" / "Plan.md", "my own");
  (void)sync_task(app_, Json{{"id", "todo:abc123"}, {"title", "Plan"}}, clock_);
  EXPECT_EQ(read_file(off_root() / "Tasks" / "Plan.md"), "my own");
  ASSERT_TRUE(fs::exists(off_root() / "Tasks" / "Plan-todoab.md"));
  (void)sync_task(app_, Json{{"id", "todo:abc123"}, {"title", "Plan B"}}, clock_);
  EXPECT_EQ(listing(off_root() / "Tasks"), (std::vector<std::string>{"Plan B.md", "Plan.md"}));
  EXPECT_EQ(read_file(off_root() / "Tasks" / "Plan.md"), "my own");
}

// The first copy lands in `off_root()`. After the switch the same unchanged to-do is written again
// in `vault_`, the old copy stays, and the row's root moves to the vault.
TEST_F(VaultMirrorTest, TurningTheVaultOnWritesInTheNewRootAndLeavesTheOld) {
  (void)sync_task(app_, Json::parse(kDoneTodo), clock_);
  vault_on();
  (void)sync_task(app_, Json::parse(kDoneTodo), clock_);
  EXPECT_EQ(read_file(vault_ / "Tasks" / "Ship it.md"), testdata("task_done.md"));
  EXPECT_EQ(read_file(off_root() / "Tasks" / "Ship it.md"), testdata("task_done.md"));
  EXPECT_EQ(rows()[0]["root"], vault_.string());
}

// With the vault off, media is read from data()/inspirations. An attachment that already exists at
// its destination keeps its bytes.
TEST_F(VaultMirrorTest, ExistingAttachmentIsNotReplacedAndFolderFailureStopsTheSync) {
  const fs::path media = data() / "inspirations";
  write_file(media / "123" / "a.png", "new bytes");
  write_file(off_root() / "attachments" / "123" / "a.png", "kept");
  (void)sync_journal(app_, Json::parse(kFullNote), clock_);
  EXPECT_EQ(read_file(off_root() / "attachments" / "123" / "a.png"), "kept");

  write_file(media / "456" / "a.png", "bytes");
  // A file sits where the 456 attachment folder must be created, so the folder cannot be made.
  write_file(off_root() / "attachments" / "456", "a file where the folder goes");
  Json note = Json::parse(kFullNote);
  note["id"] = "inspiration:456";
  note["text"] = "Other";
  // `journal_entry` only builds the entry from the note and media folder; `write_entry` does the
  // writing and returns the first failure.
  std::optional<VaultEntry> entry = journal_entry(note, media);
  ASSERT_TRUE(entry.has_value());
  std::optional<MirrorFailure> failed = write_entry(app_, *entry, clock_);
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->path, off_root() / "attachments" / "456");
  EXPECT_EQ(failed->reason, "Not a directory (os error 20)");
  // After the attachment folder fails, the Markdown is not written either.
  EXPECT_FALSE(fs::exists(off_root() / "Journal" / "Other.md"));
}

// A copy that cannot be written is answered and logged with the file or
// folder it stopped at and the system's reason; nothing is written for it.
TEST_F(VaultMirrorTest, AFailedWriteNamesWhereItStoppedAndWhy) {
  // A vault root so deep that its "Tasks" folder fits the system's path limit
  // (4095 bytes) and a file name in it does not.
  fs::path deep = vault_;
  while (deep.native().size() + 201 <= 4080) deep /= std::string(200, 'd');
  // The last segment brings `deep` to exactly 4080 bytes; the -1 leaves room for its separator.
  // Every segment stays at 200 bytes or less, under the per-name limit.
  deep /= std::string(4080 - deep.native().size() - 1, 'e');
  // `arrange` sets up one failure, `journal` picks which sync to run, and `path` and `reason` are
  // the expected failure.
  struct Case {
    const char* name;
    std::function<void()> arrange;
    bool journal;
    fs::path path;
    std::string reason;
  } cases[] = {
      {"Tasks is a file", [&] { write_file(off_root() / "Tasks", "x"); }, false,
       off_root() / "Tasks", "Not a directory (os error 20)"},
      {"Journal is a file", [&] { write_file(off_root() / "Journal", "x"); }, true,
       off_root() / "Journal", "Not a directory (os error 20)"},
      {"path too long",
       [&] {
         // `deep` lies under `vault_`, not `data()`, so the reset in the loop does not remove it.
         fs::create_directories(deep);
         ASSERT_TRUE(write_vault_config(app_, {true, deep.string()}).ok());
       },
       false, deep / "Tasks" / "Plan.md", "File name too long (os error 36)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from an empty data folder. "path too long" runs last, so its vault setting
    // cannot reach the other cases.
    fs::remove_all(data());
    c.arrange();
    std::optional<MirrorFailure> failed =
        c.journal ? sync_journal(app_, Json{{"id", "inspiration:p"}, {"text", "Plan"}}, clock_)
                  : sync_task(app_, Json{{"id", "todo:p"}, {"title", "Plan"}}, clock_);
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->path, c.path);
    EXPECT_EQ(failed->reason, c.reason);
    EXPECT_EQ(to_json(*failed), (Json{{"path", c.path.string()}, {"reason", c.reason}}));
    // A failed write leaves no index file behind.
    EXPECT_FALSE(fs::exists(index_file()));
  }
  // `saved_answer` adds "mirrorWarning" to the reply only when there is a failure; otherwise the
  // reply is returned as given.
  EXPECT_EQ(saved_answer(Json{{"id", "t"}}, MirrorFailure{"/x", "why"}),
            (Json{{"id", "t"}, {"mirrorWarning", {{"path", "/x"}, {"reason", "why"}}}}));
  EXPECT_EQ(saved_answer(Json{{"id", "t"}}, std::nullopt), (Json{{"id", "t"}}));
}

// Ids that are empty, contain a '/', or are "." or ".." make an entry with no attachments and no
// [[...]] links in its content. The image and audio names are therefore never looked up.
TEST_F(VaultMirrorTest, UnsafeKeysAndNamesNeverReachOutsideAttachments) {
  write_file(data() / "x" / "a.png", "outside the media folder");
  write_file(data() / "inspirations" / "a.png", "loose");
  for (const char* id : {"inspiration:../x", "inspiration:..", "inspiration:", "inspiration:a/b"}) {
    SCOPED_TRACE(id);
    std::optional<VaultEntry> entry = journal_entry(Json{{"id", id},
                                                         {"text", "T"},
                                                         {"images", {{{"file", "a.png"}}}},
                                                         {"audio", {{"file", "a.png"}}}},
                                                    data() / "inspirations");
    ASSERT_TRUE(entry.has_value());
    EXPECT_TRUE(entry->attachments.empty());
    EXPECT_EQ(entry->content.find("[["), std::string::npos);
  }
  // A hand-made entry with a path out of "attachments" copies nothing.
  VaultEntry entry{"k",
                   "T",
                   "t",
                   {{data() / "x" / "a.png", "attachments/../../escaped.png"},
                    {data() / "x" / "a.png", "Journal/a.png"}},
                   "Journal"};
  ASSERT_FALSE(write_entry(app_, entry, clock_).has_value());
  EXPECT_FALSE(fs::exists(data() / "escaped.png"));
  EXPECT_FALSE(fs::exists(off_root() / "Journal" / "a.png"));

  // Removal with an unsafe attachment key deletes neither the folder of all
  // attachments nor the vault.
  write_file(off_root() / "attachments" / "keep" / "k.png", "k");
  // Each unsafe attachment key is tried after a fresh sync. The "keep" attachments and the file
  // outside the media folder must survive every one of them.
  for (const char* key : {"", ".", "..", "../..", "a/../.."}) {
    (void)sync_journal(app_, Json{{"id", "inspiration:gone"}, {"text", "Gone"}}, clock_);
    remove_entry(app_, "inspiration:gone", "Journal", std::string_view(key));
    EXPECT_EQ(read_file(off_root() / "attachments" / "keep" / "k.png"), "k") << key;
    EXPECT_TRUE(fs::exists(data() / "x" / "a.png"));
  }
}

// Removing the note deletes its Markdown, its attachments/123 folder and its row. The emptied
// Journal and attachments folders remain.
TEST_F(VaultMirrorTest, DeletionRemovesFileAttachmentsAndRows) {
  write_file(data() / "inspirations" / "123" / "a.png", "png");
  (void)sync_journal(app_, Json::parse(kFullNote), clock_);
  (void)sync_task(app_, Json::parse(kDoneTodo), clock_);
  remove_entry(app_, "inspiration:123", "Journal", "123");
  EXPECT_EQ(listing(off_root()),
            (std::vector<std::string>{"Journal", "Tasks", "Tasks/Ship it.md", "attachments"}));
  ASSERT_EQ(rows().size(), 1u);
  EXPECT_EQ(rows()[0]["id"], "todo:1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  // A to-do that was never mirrored changes nothing, not even the index.
  const auto stamp = fs::last_write_time(index_file());
  remove_entry(app_, "todo:never", "Tasks", std::nullopt);
  EXPECT_EQ(fs::last_write_time(index_file()), stamp);
  remove_entry(app_, "todo:1b4e28ba-2fa1-11d2-883f-0016d3cca427", "Tasks", std::nullopt);
  EXPECT_EQ(listing(off_root() / "Tasks"), std::vector<std::string>{});
  // The last removal leaves an empty array, not a missing index.
  EXPECT_EQ(read_file(index_file()), "[]");
}

// A blank or absent title skips the sync entirely, so the earlier copy is neither deleted nor
// changed.
TEST_F(VaultMirrorTest, TodoWithoutTitleIsNotMirroredAndKeepsItsOldFile) {
  (void)sync_task(app_, Json::parse(kDoneTodo), clock_);
  Json blank = Json::parse(kDoneTodo);
  blank["title"] = "  ";
  (void)sync_task(app_, blank, clock_);
  blank.erase("title");
  (void)sync_task(app_, blank, clock_);
  EXPECT_EQ(read_file(off_root() / "Tasks" / "Ship it.md"), testdata("task_done.md"));
}

}  // namespace
}  // namespace kavro::vault
