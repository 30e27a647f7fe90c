// agents/todos_test.cpp
// To-dos on the real store and vault mirror: what save fills in and keeps,
// what it refuses without writing, replacement by id, deletion, with the vault
// on and off.
#include "agents/todos.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "store/deletion_acts.h"
#include "store/record_store.h"
#include "store/vault_config.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kavro::agents {
namespace {
namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A fixed start time for the fake clock. Most tests never advance it, so every stamp a save writes
// equals store::now at this instant, and a test can build the expected text from it again.
constexpr auto kT0 = std::chrono::sys_days{std::chrono::year(2025) / 3 / 7} + std::chrono::hours(8);

// Each test runs twice, with the parameter true (a vault folder configured) and false (no vault
// config written).
class TodosTest : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (vault_on()) {
      // Only the vault-on run writes a vault config, pointing at vault_. The vault-off run relies
      // on the default notes location that tasks() names.
      ASSERT_TRUE(vault::write_vault_config(paths_, {true, vault_.string()}).ok());
    }
  }
  bool vault_on() const { return GetParam(); }
  // The store's file layout under the temporary root, read directly so the tests check what was
  // really written rather than what the API answers.
  fs::path store_file() const { return tmp_.path() / "data" / "local-todos" / "index.json"; }
  fs::path tasks() const {
    // With the vault on, notes go under the configured folder. Without a vault config they land
    // under data/vault/Tasks.
    return vault_on() ? vault_ / "Tasks" : tmp_.path() / "data" / "vault" / "Tasks";
  }
  // value() stops the test when the store file is missing or not an array, so only call this after
  // something has been stored.
  Json stored() const { return Json(store::read_array(store_file()).value()); }

  TempDir tmp_;
  AppPaths paths_ = AppPaths::under(tmp_.path());
  fs::path vault_ = tmp_.path() / "Vault";
  testing::FakeClock clock_{kT0};
};

TEST_P(TodosTest, SaveFillsInTheCoreMembersAndKeepsTheRest) {
  Result<Json> saved = todo_save(paths_, clock_,
                                 Json{{"title", "  Call Anna "},
                                      {"dueDate", "2025-03-08"},
                                      {"tags", {"x", 1}},
                                      {"completed", nullptr}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  const std::string id = (*saved)["id"];
  EXPECT_TRUE(std::regex_match(
      id, std::regex("todo:[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
      << id;
  // The whole answer is compared. The title keeps its outer spaces, the extra members are
  // untouched, and completed stays null because the key is present. Only id and both stamps are
  // added.
  EXPECT_EQ(*saved, (Json{{"id", id},
                          {"title", "  Call Anna "},
                          {"dueDate", "2025-03-08"},
                          {"tags", {"x", 1}},
                          {"completed", nullptr},
                          {"createdAt", "2025-03-07T08:00:00.000Z"},
                          {"updatedAt", "2025-03-07T08:00:00.000Z"}}));
  EXPECT_EQ(stored(), Json::array({*saved}));
  // The note's file name drops the title's outer spaces, while the stored record keeps them.
  EXPECT_TRUE(fs::exists(tasks() / "Call Anna.md"));

  // Saving the returned record again replaces it: same id, same createdAt.
  clock_.advance(std::chrono::seconds(90));
  // Saving the returned record again, with its id, replaces the stored one. The stored array still
  // holds one element.
  Json again = *saved;
  again["completed"] = true;
  Result<Json> resaved = todo_save(paths_, clock_, again);
  ASSERT_TRUE(resaved.ok());
  EXPECT_EQ((*resaved)["createdAt"], "2025-03-07T08:00:00.000Z");
  // The clock moved 90 seconds, so only updatedAt changes: 08:00:00.000 becomes 08:01:30.000.
  // createdAt is kept because it is present.
  EXPECT_EQ((*resaved)["updatedAt"], "2025-03-07T08:01:30.000Z");
  EXPECT_EQ(stored(), Json::array({*resaved}));
  EXPECT_NE(read_file(tasks() / "Call Anna.md").find("completed: true"), std::string::npos)
      << read_file(tasks() / "Call Anna.md");

  Result<Json> listed = todo_list(paths_, clock_);
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(*listed, Json::array({*resaved}));
}

TEST_P(TodosTest, IdsAndDefaults) {
  struct Case {
    const char* name;
    Json todo;
    bool keeps_id;
  } cases[] = {
      {"blank id gets a new one", Json{{"id", "  "}, {"title", "a"}}, false},
      {"number id gets a new one", Json{{"id", 7}, {"title", "a"}}, false},
      {"id kept with its spaces", Json{{"id", " mine "}, {"title", "a"}}, true},
      {"createdAt kept even when no time",
       Json{{"id", "c"}, {"title", "a"}, {"createdAt", "zzz"}, {"completed", true}}, true},
  };
  for (const Case& c : cases) {
    Result<Json> saved = todo_save(paths_, clock_, c.todo);
    ASSERT_TRUE(saved.ok()) << c.name;
    if (c.keeps_id) {
      EXPECT_EQ((*saved)["id"], c.todo["id"]) << c.name;
    } else {
      EXPECT_EQ((*saved)["id"].get<std::string>().substr(0, 5), "todo:") << c.name;
      EXPECT_EQ((*saved)["id"].get<std::string>().size(), 41u) << c.name;
    }
    // When the case gave no createdAt, the expected value is the save-time stamp. It is the same
    // for every case because the clock is not advanced in this test.
    EXPECT_EQ((*saved)["createdAt"], c.todo.value("createdAt", "2025-03-07T08:00:00.000Z"))
        << c.name;
    EXPECT_EQ((*saved)["completed"], c.todo.value("completed", false)) << c.name;
  }
  // Four records were added, none replaced; "zzz" sorts first (newest first by text).
  Json all = stored();
  ASSERT_EQ(all.size(), 4u);
  // The list sorts createdAt as text, newest first, so "zzz" comes before any digit-led stamp.
  EXPECT_EQ(todo_list(paths_, clock_).value()[0]["createdAt"], "zzz");
}

TEST_P(TodosTest, RefusalsWriteNothing) {
  struct Case {
    Json todo;
    const char* error;
  } cases[] = {
      {Json(5), "Todo must be an object"},
      {Json::array({Json{{"title", "a"}}}), "Todo must be an object"},
      {Json("title"), "Todo must be an object"},
      {Json{{"title", "   \t\n\u3000"}}, "Todo title is required"},
      {Json{{"title", 3}}, "Todo title is required"},
      {Json{{"id", "x"}}, "Todo title is required"},
  };
  for (const Case& c : cases) {
    Result<Json> saved = todo_save(paths_, clock_, c.todo);
    ASSERT_FALSE(saved.ok()) << c.todo.dump();
    EXPECT_EQ(saved.error(), c.error) << c.todo.dump();
  }
  // None of the refusals may create the store file or the Tasks folder, so checks come before any
  // write.
  EXPECT_FALSE(fs::exists(store_file()));
  EXPECT_FALSE(fs::exists(tasks()));
}

TEST_P(TodosTest, DeleteRemovesRecordAndNoteAndAcceptsUnknownIds) {
  Json a = todo_save(paths_, clock_, Json{{"id", "a"}, {"title", "First"}}).value();
  Json b = todo_save(paths_, clock_, Json{{"id", "b"}, {"title", "Second"}}).value();
  ASSERT_TRUE(fs::exists(tasks() / "First.md"));
  ASSERT_TRUE(todo_delete(paths_, clock_, "a").ok());
  EXPECT_EQ(stored(), Json::array({b}));
  EXPECT_FALSE(fs::exists(tasks() / "First.md"));
  EXPECT_TRUE(fs::exists(tasks() / "Second.md"));
  EXPECT_TRUE(todo_delete(paths_, clock_, "never-there").ok());
  EXPECT_EQ(stored(), Json::array({b}));
  // Each deletion is on record for the WebDAV sync, with its time.
  const std::string at = store::now(clock_);
  // Both deletions are recorded at the same stamp, because the clock never moved. That includes
  // the id that was never stored.
  EXPECT_EQ(store::read_deletion_acts(store_file(), clock_).value(),
            (store::DeletionActs{{"a", at}, {"never-there", at}}));
}

// A deletion that cannot be recorded removes nothing; one whose removal
// fails is not left on record.
TEST_P(TodosTest, ADeletionIsOnRecordExactlyWhenItHappened) {
  Json a = todo_save(paths_, clock_, Json{{"id", "a"}, {"title", "First"}}).value();
  // A folder in the record's place, which cannot be set aside: its count of
  // set-asides cannot be kept.
  const fs::path acts = store::deletion_acts_path(store_file());
  fs::create_directories(acts);
  // The set-aside count file sits beside the store, named after it. A folder there as well makes
  // recording the deletion fail before the removal runs.
  const fs::path count = store_file().parent_path() / "..index.json.deleted.set-asides";
  fs::create_directories(count);
  Status refused = todo_delete(paths_, clock_, "a");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.message().rfind("Could not record the deletion for WebDAV sync: ", 0), 0u)
      << refused.message();
  // The to-do is still stored, showing the refused deletion removed nothing.
  EXPECT_EQ(stored(), Json::array({a}));
  fs::remove(acts);
  fs::remove(count);

  // The record can now be written but the store cannot be read, so the removal fails after
  // recording. The recorded act must then be withdrawn.
  write_file(store_file(), "{not an array");
  Status failed = todo_delete(paths_, clock_, "a");
  ASSERT_FALSE(failed.ok());
  EXPECT_NE(failed.message().find("preserved as"), std::string::npos) << failed.message();
  EXPECT_TRUE(store::read_deletion_acts(store_file(), clock_).value().empty());
}

TEST_P(TodosTest, DamagedStoreIsReportedAndTheVaultLeftAlone) {
  write_file(store_file(), "{not an array");
  Result<Json> saved = todo_save(paths_, clock_, Json{{"title", "x"}});
  ASSERT_FALSE(saved.ok());
  // The save fails in the store before the mirror runs, so no Tasks folder may appear.
  EXPECT_EQ(saved.error().rfind("Local store ", 0), 0u) << saved.error();
  EXPECT_NE(saved.error().find("preserved as"), std::string::npos) << saved.error();
  EXPECT_FALSE(fs::exists(tasks()));
}

TEST_P(TodosTest, ALongTitleIsWrittenAndAnUnwrittenNoteNeitherFailsNorDoublesTheSave) {
  // Many saves first, so the temporaries' sequence numbers have grown.
  for (int i = 0; i < 120; ++i) {
    ASSERT_TRUE(todo_save(paths_, clock_, Json{{"id", "todo:warm"}, {"title", "warm"}}).ok());
  }
  std::string title;
  for (int i = 0; i < 80; ++i) title += "会";  // 240 bytes, the longest a name keeps
  Result<Json> long_title = todo_save(paths_, clock_, Json{{"id", "todo:long"}, {"title", title}});
  ASSERT_TRUE(long_title.ok());
  EXPECT_FALSE(long_title->contains("mirrorWarning"));
  EXPECT_TRUE(fs::is_regular_file(tasks() / (title + ".md")));

  // A task note that cannot be written: the new to-do is stored once, the
  // save answers it, and the answer says which file failed and why.
  fs::remove_all(tasks());
  // A regular file where the Tasks folder should be makes the note write fail with the system's
  // "Not a directory" error. The record itself is still stored.
  write_file(tasks(), "a file where the folder goes");
  const size_t before = stored().size();
  Result<Json> saved = todo_save(paths_, clock_, Json{{"title", "Blocked"}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ((*saved)["mirrorWarning"],
            (Json{{"path", tasks().string()}, {"reason", "Not a directory (os error 20)"}}));
  ASSERT_EQ(stored().size(), before + 1);
  // The new record is appended, so it is the last element of the stored array.
  Json record = stored().back();
  EXPECT_EQ(record["title"], "Blocked");
  EXPECT_FALSE(record.contains("mirrorWarning"));  // only in the answer
  Json answered = *saved;
  answered.erase("mirrorWarning");
  // Apart from mirrorWarning, the answer equals the stored record exactly.
  EXPECT_EQ(answered, record);
}

// Instance names come from the parameter, so results read as On and Off.
INSTANTIATE_TEST_SUITE_P(Vault, TodosTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "On" : "Off"; });

}  // namespace
}  // namespace kavro::agents
