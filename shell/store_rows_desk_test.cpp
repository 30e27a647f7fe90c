// shell/store_rows_desk_test.cpp
// The real kavro-desk (--headless, control socket) over record stores that
// hold, beside a good record, rows without a string id (not objects, or
// objects whose `id` is missing or not a string): each store's command lists
// the good record, nothing is set aside or logged as unreadable, and saving
// and deleting notes and to-dos keep those rows as they are.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "shell/desktop_app_test_fixture.h"
#include "store/set_aside.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;

using RowsDesk = test::HeadlessDeskProcess;

const char kRowsStamp[] = "2025-01-01T00:00:00.000Z";

// The rows no id reaches, as a hand edit or damage leaves them.
Json rows_no_id_reaches() { return Json::parse(R"([{"noid":1},7,null,{"id":5,"title":"five"}])"); }

// Whether `answer` (a list) holds a row whose "id" is `id`.
bool lists_id(const Json& answer, const std::string& id) {
  if (!answer.is_array()) return false;
  for (const Json& row : answer) {
    if (row.is_object() && row.contains("id") && row["id"] == id) return true;
  }
  return false;
}

TEST(StoreRowsDesk, RowsWithoutAnIdAreListedBesideTheGoodOnesAndKept) {
  const struct {
    const char* store;
    Json good;
    const char* command;
    Json args;
  } stores[] = {
      {"local-inspirations",
       {{"id", "inspiration:1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
        {"text", "A good note"},
        {"tags", Json::array()},
        {"createdAt", kRowsStamp},
        {"updatedAt", kRowsStamp}},
       "inspiration_list",
       Json::object()},
      {"local-todos",
       {{"id", "todo:1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
        {"title", "A good to-do"},
        {"completed", false},
        {"createdAt", kRowsStamp},
        {"updatedAt", kRowsStamp}},
       "todo_list",
       Json::object()},
      {"local-transcriptions",
       {{"id", "local:1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
        {"title", "A good recording"},
        {"status", "completed"},
        {"createdAt", kRowsStamp}},
       "local_transcription_list",
       {{"summary", true}}},
      {"local-voiceprints",
       {{"id", "voiceprint:1b4e28ba-2fa1-11d2-883f-0016d3cca427"},
        {"name", "Bo"},
        {"createdAt", kRowsStamp}},
       "local_transcription_list_voiceprints",
       Json::object()},
      {"local-hotwords",
       {{"id", "hw-good"}, {"name", "Good words"}, {"enabled", true}, {"createdAt", kRowsStamp}},
       "local_transcription_list_hotword_packages",
       Json::object()},
  };
  testing::TempDir dir;
  const fs::path data = test::app_data_of(dir);
  std::vector<fs::path> files;
  for (const auto& s : stores) {
    Json rows = Json::array({s.good});
    for (const Json& row : rows_no_id_reaches()) rows.push_back(row);
    files.push_back(data / s.store / "index.json");
    testing::write_file(files.back(), rows.dump());
  }

  RowsDesk desk(dir);
  ASSERT_TRUE(desk.connect()) << desk.child->err_text();
  for (size_t i = 0; i < std::size(stores); ++i) {
    SCOPED_TRACE(stores[i].store);
    const std::string before = testing::read_file(files[i]);
    const Json answer = desk.ok(stores[i].command, stores[i].args);
    EXPECT_TRUE(lists_id(answer, stores[i].good["id"])) << answer.dump();
    EXPECT_EQ(testing::read_file(files[i]), before);
    EXPECT_TRUE(store::set_aside_copies(files[i]).empty());
  }
  // The issue's case: the note store lists the good note, and the rows
  // without an id after it, as they are.
  const Json notes = desk.ok("inspiration_list");
  Json expected = Json::array({stores[0].good});
  for (const Json& row : rows_no_id_reaches()) expected.push_back(row);
  EXPECT_EQ(notes, expected);

  // Saving and deleting keep the rows as they are.
  const Json note = desk.ok("inspiration_save", {{"inspiration", {{"text", "Another note"}}}});
  ASSERT_TRUE(note.contains("id")) << note.dump();
  desk.ok("inspiration_delete", {{"id", stores[0].good["id"]}});
  const Json todo = desk.ok("todo_save", {{"todo", {{"title", "Another to-do"}}}});
  ASSERT_TRUE(todo.contains("id")) << todo.dump();
  desk.ok("todo_delete", {{"id", stores[1].good["id"]}});
  for (size_t i : {0u, 1u}) {
    SCOPED_TRACE(stores[i].store);
    // The deleted record is gone, the new one added after the rows.
    Json rows = Json::parse(testing::read_file(files[i]));
    ASSERT_EQ(rows.size(), 1 + rows_no_id_reaches().size()) << rows.dump();
    EXPECT_EQ(rows.back()["id"], i == 0 ? note["id"] : todo["id"]);
    rows.erase(rows.size() - 1);
    EXPECT_EQ(rows, rows_no_id_reaches());
  }
  EXPECT_EQ(test::desk_log_text(data).find("is unreadable"), std::string::npos)
      << test::desk_log_text(data);
}

}  // namespace
}  // namespace kavro::shell
