// webdav/apache_sync_rows_test.cpp
// Rows of the to-dos without a string id (not objects, or objects whose `id`
// is missing or not a string), on this device or in the server's
// todos.json, synchronised through a real Apache mod_dav folder by two
// installations: the sync can match no such row, so it infers no deletion
// from one, deletes nothing anyone did not delete, and keeps every such row
// where it stands, as it is.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "base/json.h"
#include "store/record_store.h"
#include "store/set_aside.h"
#include "testing/temp_dir.h"
#include "webdav/apache_sync_test_support.h"
#include "webdav/merge.h"

namespace kavro::webdav {
namespace {

namespace fs = std::filesystem;

// The rows without a string id among `rows`, in their order.
std::vector<Json> unkeyed(const std::vector<Json>& rows) {
  std::vector<Json> out;
  std::copy_if(rows.begin(), rows.end(), std::back_inserter(out),
               [](const Json& row) { return !has_string_id(row); });
  return out;
}

std::vector<Json> rows_of_file(const fs::path& file) {
  return Json::parse(testing::read_file(file)).get<std::vector<Json>>();
}

// Rows a hand edit or damage leaves, of every kind the sync cannot match.
const std::vector<Json>& odd_rows() {
  static const std::vector<Json> rows = {Json::parse(R"({"id":7,"title":"numbered"})"),
                                         Json::parse(R"({"title":"no id"})"),
                                         Json::parse(R"({"id":null,"title":"null id"})"),
                                         Json("a line"),
                                         Json(nullptr),
                                         Json::parse("[1,2]")};
  return rows;
}

TEST_F(ApacheSyncTest, RowsWithoutAnIdAreKeptWhereTheyStandAndDeleteNothing) {
  enum class Where {
    kStoreLostItsIds,   // A's whole store: each to-do's row lost its id
    kBesideLocalToDos,  // added to A's store; A then takes B's changes
    kOnTheServer,       // added to todos.json by hand; one to-do lost its id there
  };
  const struct {
    const char* name;
    Where where;
    const char* first_sync;  // A's first sync after: pushed/pulled/deletions/conflicts
  } cases[] = {
      {"A's store damaged into rows without ids", Where::kStoreLostItsIds, "0/3/0/0"},
      {"rows without ids beside A's to-dos", Where::kBesideLocalToDos, "0/2/0/0"},
      {"rows without ids in the server's todos.json", Where::kOnTheServer, "1/0/0/0"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "Unkeyed" + std::to_string(++n);
    Installation a(*apache_, "basic", clock_, folder);
    Installation b(*apache_, "basic", clock_, folder);
    for (const char* id : {"t1", "t2", "t3"}) a.save(todo(id, id, "2025-01-02T00:00:00.000Z"));
    ASSERT_EQ(summary_text(a.sync(Json()).value()), "3/0/0/0");
    ASSERT_EQ(summary_text(b.sync(Json()).value()), "0/3/0/0");
    const fs::path store_file = store::local_store_path(a.paths, "local-todos").value();
    const fs::path server_file = apache_->folder("basic") / folder / "todos.json";

    // The rows each side holds that no sync may take away.
    std::vector<Json> local_kept;
    std::vector<Json> server_kept;
    std::set<std::string> all = {"t1", "t2", "t3"};
    switch (c.where) {
      case Where::kStoreLostItsIds:
        local_kept = {Json::parse(R"({"id":1,"title":"t1"})"), Json::parse(R"({"title":"t2"})"),
                      Json("t3"), Json(nullptr)};
        testing::write_file(store_file, Json(local_kept).dump());
        break;
      case Where::kBesideLocalToDos: {
        local_kept = odd_rows();
        std::vector<Json> rows = store::read_array(store_file).value();
        rows.insert(rows.begin() + 1, local_kept.begin(), local_kept.end());
        testing::write_file(store_file, Json(rows).dump());
        b.save(todo("t1", "t1 by B", "2025-01-03T00:00:00.000Z"));
        b.save(todo("t4", "t4", "2025-01-03T00:00:00.000Z"));
        ASSERT_EQ(summary_text(b.sync(Json()).value()), "2/0/0/0");
        all.insert("t4");
        break;
      }
      case Where::kOnTheServer: {
        std::vector<Json> rows = rows_of_file(server_file);
        for (Json& row : rows) {
          if (row["id"] == "t2") row.erase("id");  // t2 lost its id on the server
        }
        rows.insert(rows.end(), odd_rows().begin(), odd_rows().end());
        server_kept = unkeyed(rows);
        testing::write_file(server_file, Json(rows).dump());
        break;
      }
    }
    // Nothing is set aside: these rows are no damage.
    ASSERT_TRUE(store::read_array(store_file).ok());
    EXPECT_TRUE(store::set_aside_copies(store_file).empty());

    // A's sync deletes nothing and takes back, or uploads again, every to-do
    // it lacks on one side; B's and a fresh installation's agree.
    Result<SyncSummary> first = a.sync(Json());
    ASSERT_TRUE(first.ok()) << first.error();
    EXPECT_EQ(summary_text(*first), c.first_sync);
    Result<SyncSummary> then = b.sync(Json());
    ASSERT_TRUE(then.ok()) << then.error();
    EXPECT_EQ(then->deletions, 0u);
    EXPECT_EQ(a.ids(), all);
    EXPECT_EQ(b.ids(), all);
    EXPECT_EQ(ids_of(testing::read_file(server_file)), all);
    if (c.where == Where::kBesideLocalToDos) {
      EXPECT_EQ(a.todo("t1")["title"], "t1 by B");
    }
    // Each side's unmatched rows stay there, as they were, and never cross.
    EXPECT_EQ(unkeyed(store::read_array(store_file).value()), local_kept);
    EXPECT_EQ(unkeyed(rows_of_file(server_file)), server_kept);
    EXPECT_TRUE(unkeyed(b.todos()).empty());

    // A deletion the user makes is carried out everywhere, and those rows
    // still stay.
    ASSERT_TRUE(a.remove("t3").ok());
    EXPECT_EQ(summary_text(a.sync(Json()).value()), "0/0/1/0");
    EXPECT_EQ(summary_text(b.sync(Json()).value()), "0/0/1/0");
    all.erase("t3");
    EXPECT_EQ(a.ids(), all);
    EXPECT_EQ(b.ids(), all);
    EXPECT_EQ(ids_of(testing::read_file(server_file)), all);
    EXPECT_EQ(unkeyed(store::read_array(store_file).value()), local_kept);
    EXPECT_EQ(unkeyed(rows_of_file(server_file)), server_kept);

    // Settled.
    EXPECT_EQ(summary_text(a.sync(Json()).value()), "0/0/0/0");
    EXPECT_EQ(summary_text(b.sync(Json()).value()), "0/0/0/0");
    Installation fresh(*apache_, "basic", clock_, folder);
    ASSERT_TRUE(fresh.sync(Json()).ok());
    EXPECT_EQ(fresh.ids(), all);
  }
}

}  // namespace
}  // namespace kavro::webdav
