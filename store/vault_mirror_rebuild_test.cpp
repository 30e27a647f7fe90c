// store/vault_mirror_rebuild_test.cpp
// The mirror's index found again in its files: after the index is damaged in
// each way (set aside, or rows that name nothing) or loses a row, one edit of
// every record replaces its copy, and a file of the user's is left alone;
// which texts name a record; and the batch write and removal against the
// same calls one record at a time.
#include "store/vault_mirror_rebuild.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>

#include "store/record_store.h"
#include "store/set_aside.h"
#include "store/vault_config.h"
#include "store/vault_mirror.h"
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

std::vector<std::string> markdown_in(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path().extension() == ".md") names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

Json todo(int i, const std::string& title) {
  return Json{{"id", "todo:" + std::to_string(i) + "b4e28ba-2fa1"},
              {"title", title},
              {"createdAt", "2024-04-30T10:00:00.000Z"}};
}

Json note(int i, const std::string& text) {
  return Json{{"id", "inspiration:" + std::to_string(i) + "7aa"},
              {"text", text},
              {"createdAt", "2024-05-01T08:00:00.000Z"}};
}

class MirrorRebuildTest : public ::testing::Test {
 protected:
  fs::path root() const { return tmp_.path() / "data" / "vault"; }
  fs::path index_file() const {
    return tmp_.path() / "data" / "local-vault-entries" / "index.json";
  }
  // Five to-dos and four notes, two of each under one title; `renamed` ends
  // every title, and `mark` (when given) goes into every body: a to-do's due
  // date, a note's second line.
  void mirror_all(const std::string& renamed, const std::string& mark = "") {
    for (int i = 0; i < 5; ++i) {
      Json t = todo(i, (i < 2 ? "Plan" : "Task " + std::to_string(i)) + renamed);
      if (!mark.empty()) t["dueDate"] = mark;
      (void)sync_task(app_, t, clock_);
    }
    for (int i = 0; i < 4; ++i) {
      const std::string title = (i < 2 ? "Idea" : "Note " + std::to_string(i)) + renamed;
      (void)sync_journal(app_, note(i, mark.empty() ? title : title + "\n" + mark), clock_);
    }
  }
  // One file per record, each holding `edit`, beside the user's `own` files
  // in Tasks, which are as they were; the index holds a row for each record
  // and, as they were, the `unmatched` rows (without a string id).
  void expect_one_file_per_record(const std::string& edit,
                                  const std::map<std::string, std::string>& own,
                                  const std::vector<Json>& unmatched = {}) {
    std::vector<std::string> tasks = markdown_in(root() / "Tasks");
    for (const auto& [name, bytes] : own) {
      EXPECT_EQ(read_file(root() / "Tasks" / name), bytes) << name;
      std::erase(tasks, name);
    }
    EXPECT_EQ(tasks.size(), 5u) << ::testing::PrintToString(tasks);
    EXPECT_EQ(markdown_in(root() / "Journal").size(), 4u)
        << ::testing::PrintToString(markdown_in(root() / "Journal"));
    std::vector<Json> rows = store::read_array(index_file()).value();
    std::vector<Json> kept;
    std::erase_if(rows, [&kept](const Json& row) {
      const bool keyed = row.is_object() && row.contains("id") && row["id"].is_string();
      if (!keyed) kept.push_back(row);
      return !keyed;
    });
    EXPECT_EQ(kept, unmatched);
    EXPECT_EQ(rows.size(), 9u);
    for (const Json& row : rows) {
      const std::string name = row["fileName"].get<std::string>();
      EXPECT_EQ(own.count(name), 0u) << row.dump();
      const std::string folder =
          row["id"].get<std::string>().starts_with("todo:") ? "Tasks" : "Journal";
      const std::string text = read_file(root() / folder / name);
      EXPECT_NE(text.find("# "), std::string::npos);
      EXPECT_NE(text.find(edit), std::string::npos) << row.dump();
    }
  }

  TempDir tmp_;
  AppPaths app_ = AppPaths::under(tmp_.path());
  FakeClock clock_;
};

// A row without a string id (a numeric id) is no damage: the index keeps it
// as it is, and the file it names, which no record can be told to own by
// it, stays as it was beside the copy of the record of that title.
TEST_F(MirrorRebuildTest, AfterTheIndexIsDamagedAnEditReplacesEachCopy) {
  const struct {
    const char* name;
    std::string bytes;
    bool set_aside;
    bool unmatched;  // the bytes are one row without a string id, naming Plan.md
  } kinds[] = {
      {"empty", "", true, false},
      {"garbage", "#!\x01 not json at all", true, false},
      {"an object", R"({"rows": []})", true, false},
      {"numeric ids", R"([{"id": 1, "fileName": "Plan.md"}])", false, true},
      {"ill-formed UTF-8", "[{\"id\": \"todo:\xFF\"}]", true, false},
      {"members of the wrong types",
       R"([{"id": "todo:0b4e28ba-2fa1", "fileName": 7, "root": false, "hash": []}])", false, false},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    fs::remove_all(tmp_.path() / "data");
    mirror_all("");
    const std::string plan = read_file(root() / "Tasks" / "Plan.md");
    ASSERT_EQ(mirrored_record_id(plan, "task"), todo(0, "").at("id"));
    std::string retitled = plan;
    retitled.replace(retitled.find("# Plan\n"), 7, "# Plan (2)\n");
    // The user's files in Tasks, never taken nor replaced: copies of
    // Plan.md made beside it (front matter and all; one with notes of its
    // own, one whose heading was renamed too), a file under a title's name,
    // and one that only looks like a copy (not the program's).
    std::map<std::string, std::string> own = {
        {"Plan (copy).md", plan + "\nMy notes from the call.\n"},
        {"Plan copy.md", plan},
        {"Plan (2).md", retitled},
        {"Task 3 edited.md", "my own"},
        {"Task 4 edited-todo4b.md",
         "---\nid: \"todo:4b4e28ba-2fa1\"\ntype: task\nsource: me\n---\n\n# Task 4 edited\n"},
    };
    for (const auto& [name, bytes] : own) write_file(root() / "Tasks" / name, bytes);
    write_file(index_file(), kind.bytes);
    std::vector<Json> unmatched;
    if (kind.unmatched) {
      own["Plan.md"] = plan;
      unmatched = Json::parse(kind.bytes).get<std::vector<Json>>();
    }

    // An edit that keeps the titles goes into the files they had.
    mirror_all("", "next week");
    expect_one_file_per_record("next week", own, unmatched);
    EXPECT_EQ(read_file(root() / "Tasks" / "Plan.md").find("next week") != std::string::npos,
              !kind.unmatched);
    // One that renames them replaces them.
    mirror_all(" edited");
    mirror_all(" edited");  // a second round changes nothing
    expect_one_file_per_record(" edited", own, unmatched);
    EXPECT_EQ(fs::exists(root() / "Tasks" / "Plan.md"), kind.unmatched);
    EXPECT_EQ(store::set_aside_copies(index_file()).size(), kind.set_aside ? 1u : 0u);
  }
}

// The index lost in each way once the user has renamed a to-do's copy
// ("Plan.md" to "My Plan.md", its heading too, notes added, the front matter
// kept): the file is the only one of its record, under a name of its heading,
// so the rebuild takes it back. The record's next edit and its removal leave
// it as the user left it; the edit writes the record's own name again.
TEST_F(MirrorRebuildTest, ACopyTheUserRenamedOutlivesTheLostIndex) {
  const fs::path first = tmp_.path() / "Vault";
  const fs::path moved = tmp_.path() / "Moved vault";
  const struct {
    const char* name;
    std::function<void()> lose_index;
    fs::path root;
  } damages[] = {
      {"index damaged", [&] { write_file(index_file(), "#!\x01 not json at all"); }, first},
      {"vault moved",
       [&] {
         fs::rename(first, moved);
         ASSERT_TRUE(write_vault_config(app_, {true, moved.string()}).ok());
       },
       moved},
  };
  const Json plan = todo(0, "Plan");
  const std::string key = plan["id"].get<std::string>();
  for (const auto& damage : damages) {
    for (const bool edit : {true, false}) {
      SCOPED_TRACE(std::string(damage.name) + (edit ? ", then an edit" : ", then a removal"));
      fs::remove_all(tmp_.path() / "data");
      fs::remove_all(first);
      fs::remove_all(moved);
      ASSERT_TRUE(write_vault_config(app_, {true, first.string()}).ok());
      ASSERT_FALSE(sync_task(app_, plan, clock_));
      std::string mine = read_file(first / "Tasks" / "Plan.md");
      ASSERT_NE(mine.find("# Plan\n"), std::string::npos);
      mine.replace(mine.find("# Plan\n"), 7, "# My Plan\n");
      mine += "\nAgenda: budget, hiring.\n";
      fs::remove(first / "Tasks" / "Plan.md");
      write_file(first / "Tasks" / "My Plan.md", mine);
      damage.lose_index();
      const fs::path tasks = damage.root / "Tasks";

      if (edit) {
        Json later = plan;
        later["dueDate"] = "2024-06-01";
        ASSERT_FALSE(sync_task(app_, later, clock_));
        EXPECT_EQ(markdown_in(tasks), (std::vector<std::string>{"My Plan.md", "Plan.md"}));
        EXPECT_NE(read_file(tasks / "Plan.md").find("📅 2024-06-01"), std::string::npos);
        EXPECT_EQ(store::read_array(index_file()).value().at(0)["fileName"], "Plan.md");
      } else {
        remove_entry(app_, key, kTasksFolder, std::nullopt);
        EXPECT_EQ(markdown_in(tasks), std::vector<std::string>{"My Plan.md"});
      }
      EXPECT_EQ(read_file(tasks / "My Plan.md"), mine);
    }
  }
}

// Copies the user never touched, the to-do then renamed in the program: the
// mirror knows the bytes it wrote (its log; in a moved vault also the index),
// so the old copy goes as it would with the index intact. With the log gone
// too (an index an older program kept) nothing tells the copy from one the
// user changed, and it stays beside the new file.
TEST_F(MirrorRebuildTest, ARenamedRecordReplacesOnlyACopyKnownToBeItsOwn) {
  const fs::path first = tmp_.path() / "Vault";
  const fs::path moved = tmp_.path() / "Moved vault";
  const struct {
    const char* name;
    std::function<void()> lose_index;
    fs::path root;
    std::vector<std::string> after_rename;
  } damages[] = {
      {"index damaged",
       [&] { write_file(index_file(), "#!\x01 not json at all"); },
       first,
       {"Plan B.md", "Task 1.md"}},
      {"index damaged, no log of what was written",
       [&] {
         write_file(index_file(), "#!\x01 not json at all");
         fs::remove(index_file().parent_path() / kWrittenHashesFile);
       },
       first,
       {"Plan B.md", "Plan.md", "Task 1.md"}},
      {"vault moved, no log of what was written",
       [&] {
         fs::remove(index_file().parent_path() / kWrittenHashesFile);
         fs::rename(first, moved);
         ASSERT_TRUE(write_vault_config(app_, {true, moved.string()}).ok());
       },
       moved,
       {"Plan B.md", "Task 1.md"}},
      {"vault moved",
       [&] {
         fs::rename(first, moved);
         ASSERT_TRUE(write_vault_config(app_, {true, moved.string()}).ok());
       },
       moved,
       {"Plan B.md", "Task 1.md"}},
  };
  for (const auto& damage : damages) {
    SCOPED_TRACE(damage.name);
    fs::remove_all(tmp_.path() / "data");
    fs::remove_all(first);
    fs::remove_all(moved);
    ASSERT_TRUE(write_vault_config(app_, {true, first.string()}).ok());
    ASSERT_FALSE(sync_task(app_, todo(0, "Plan"), clock_));
    ASSERT_FALSE(sync_task(app_, todo(1, "Task 1"), clock_));
    damage.lose_index();
    ASSERT_FALSE(sync_task(app_, todo(0, "Plan B"), clock_));
    ASSERT_FALSE(sync_task(app_, todo(1, "Task 1"), clock_));  // unchanged
    EXPECT_EQ(markdown_in(damage.root / "Tasks"), damage.after_rename);
    // Whatever was taken back, a removal takes only the mirror's own copies.
    for (int i : {0, 1}) {
      remove_entry(app_, todo(i, "").at("id").get<std::string>(), kTasksFolder, std::nullopt);
    }
    std::vector<std::string> left = damage.after_rename;
    std::erase(left, "Plan B.md");
    std::erase(left, "Task 1.md");
    EXPECT_EQ(markdown_in(damage.root / "Tasks"), left);
  }
}

TEST_F(MirrorRebuildTest, ARecordWithoutItsRowTakesBackItsOwnCopy) {
  mirror_all("");
  // The row of one to-do and of one note lost (a write cut short between the
  // file and the index).
  std::vector<Json> rows = store::read_array(index_file()).value();
  std::erase_if(rows, [](const Json& row) {
    return row["id"] == todo(1, "").at("id") || row["id"] == note(3, "").at("id");
  });
  ASSERT_TRUE(store::write_array(index_file(), rows).ok());
  (void)sync_task(app_, todo(1, "Plan"), clock_);
  (void)sync_journal(app_, note(3, "Note 3\nchanged below"), clock_);
  EXPECT_EQ(markdown_in(root() / "Tasks").size(), 5u);
  EXPECT_EQ(markdown_in(root() / "Journal"),
            (std::vector<std::string>{"Idea-inspir.md", "Idea.md", "Note 2.md", "Note 3.md"}));
  EXPECT_NE(read_file(root() / "Journal" / "Note 3.md").find("changed below"), std::string::npos);
  // Taken back, the copy goes with its record.
  remove_entry(app_, todo(1, "").at("id").get<std::string>(), kTasksFolder, std::nullopt);
  EXPECT_EQ(markdown_in(root() / "Tasks").size(), 4u);
}

TEST(MirroredRecordId, OnlyTheProgramsCopyOfItsKindNamesARecord) {
  const std::string task = test::testdata("task_done.md");
  const std::string journal = test::testdata("journal_full.md");
  EXPECT_EQ(mirrored_record_id(task, "task"), "todo:1b4e28ba-2fa1-11d2-883f-0016d3cca427");
  EXPECT_EQ(mirrored_record_id(journal, "journal"), "inspiration:123");
  const struct {
    const char* name;
    std::string text;
    std::string kind;
  } refused[] = {
      {"another kind", task, "journal"},
      {"no kind", task, ""},
      {"no front matter", "# Ship it\n- [x] Ship it\n", "task"},
      {"front matter never closed", "---\nid: \"a\"\ntype: task\nsource: kavro\n", "task"},
      {"another source", "---\nid: \"a\"\ntype: task\nsource: me\n---\n", "task"},
      {"an id that is not a string", "---\nid: 12\ntype: task\nsource: kavro\n---\n", "task"},
      {"an id not quoted", "---\nid: todo:1\ntype: task\nsource: kavro\n---\n", "task"},
  };
  for (const auto& c : refused) {
    EXPECT_EQ(mirrored_record_id(c.text, c.kind), std::nullopt) << c.name;
  }
  EXPECT_EQ(mirrored_record_id("---\nid: \"a\\\"b\"\ntype: task\nsource: kavro\n---\n", "task"),
            "a\"b");
}

TEST_F(MirrorRebuildTest, ABatchWritesWhatOneAtATimeWritesWithOneIndexWrite) {
  std::vector<Json> todos;
  for (int i = 0; i < 5; ++i) todos.push_back(todo(i, i < 3 ? "Plan" : "Other"));
  todos.push_back(Json{{"id", "todo:no-title"}});  // not mirrored
  for (const Json& t : todos) (void)sync_task(app_, t, clock_);
  const std::vector<std::string> single = markdown_in(root() / "Tasks");
  std::map<std::string, std::string> texts;
  for (const std::string& name : single) texts[name] = read_file(root() / "Tasks" / name);
  const std::vector<Json> single_rows = store::read_array(index_file()).value();

  fs::remove_all(tmp_.path() / "data");
  EXPECT_TRUE(sync_tasks(app_, todos, clock_).empty());
  EXPECT_EQ(markdown_in(root() / "Tasks"), single);
  for (const auto& [name, text] : texts) EXPECT_EQ(read_file(root() / "Tasks" / name), text);
  EXPECT_EQ(store::read_array(index_file()).value(), single_rows);

  // Renamed in a batch, each old copy goes; removed in a batch, every copy.
  for (Json& t : todos) {
    if (t.contains("title")) t["title"] = "Renamed";
  }
  EXPECT_TRUE(sync_tasks(app_, todos, clock_).empty());
  EXPECT_EQ(markdown_in(root() / "Tasks").size(), 5u)
      << ::testing::PrintToString(markdown_in(root() / "Tasks"));
  EXPECT_TRUE(fs::exists(root() / "Tasks" / "Renamed.md"));
  std::vector<EntryRemoval> removals;
  for (const Json& t : todos) removals.push_back({t["id"].get<std::string>(), std::nullopt});
  remove_entries(app_, removals, kTasksFolder, clock_);
  EXPECT_TRUE(markdown_in(root() / "Tasks").empty());
  EXPECT_TRUE(store::read_array(index_file()).value().empty());
}

TEST_F(MirrorRebuildTest, ABatchSaysEveryFileItCouldNotWrite) {
  const std::vector<Json> todos = {todo(0, "First"), todo(1, "Second")};
  write_file(root() / "Tasks", "a file where the folder goes");
  const std::vector<MirrorFailure> failures = sync_tasks(app_, todos, clock_);
  ASSERT_EQ(failures.size(), 2u);
  for (const MirrorFailure& failure : failures) {
    EXPECT_EQ(failure.path, root() / "Tasks");
    EXPECT_EQ(failure.reason, "Not a directory (os error 20)");
  }
  EXPECT_EQ(read_file(root() / "Tasks"), "a file where the folder goes");
}

}  // namespace
}  // namespace kavro::vault
