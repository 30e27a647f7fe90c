// shell/damaged_files_desk_test.cpp
// The real kavro-desk (--headless, control socket) over damaged files and
// a Markdown copy it cannot write:
//  - with the to-do store, the WebDAV settings and the vault setting damaged
//    in each way below, the program starts, sets each file aside with its
//    content, logs it, names the settings' copies in their answers, and,
//    once the settings are saved again, restores the to-dos from a real
//    Apache without deleting anything there, also when the user removed the
//    to-do store's copy that the first listing named; a to-do store whose
//    rows have no string id is no damage: it stays, is listed, and keeps
//    those rows through the sync;
//  - a to-do or note whose Markdown copy cannot be written is stored once,
//    answered, and the answer names the file and the reason.
#include <gtest/gtest.h>

#include <set>

#include "shell/desktop_app_test_fixture.h"
#include "store/set_aside.h"
#include "testing/apache_dav.h"
#include "testing/require_tools.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::ControlClient;

using DamagedDesk = test::HeadlessDeskProcess;

// The one set-aside copy of `file`, or an empty path.
fs::path copy_of(const fs::path& file) {
  std::vector<fs::path> copies;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(file.parent_path(), ec)) {
    if (entry.path().filename().native().starts_with(file.filename().native() + ".corrupt-")) {
      copies.push_back(entry.path());
    }
  }
  EXPECT_EQ(copies.size(), 1u) << file;
  return copies.size() == 1 ? copies[0] : fs::path();
}

TEST(DamagedFilesDesk, EachDamagedFileIsSetAsideSaidAndNothingIsLost) {
  if (testing::apache2_program() != "/usr/sbin/apache2") KAVRO_REQUIRE_PROGRAMS("apache2");
  KAVRO_REQUIRE_PROGRAMS("openssl");
  Result<std::unique_ptr<testing::ApacheDav>> apache = testing::ApacheDav::start();
  ASSERT_TRUE(apache.ok()) << apache.error();
  const Json webdav = {{"enabled", true},
                       {"url", (*apache)->http_url() + "/basic"},
                       {"username", testing::ApacheDav::kUser},
                       {"remotePath", "Damaged"}};

  // One installation in step with the server: three to-dos, the vault on.
  testing::TempDir original;
  {
    DamagedDesk desk(original);
    ASSERT_TRUE(desk.connect()) << desk.child->err_text();
    desk.ok("webdav_config_save", {{"config", webdav}});
    desk.ok("webdav_set_password", {{"password", testing::ApacheDav::kPassword}});
    desk.ok("vault_config_save",
            {{"config", {{"enabled", true}, {"path", (original / "Vault").string()}}}});
    for (const char* title : {"One", "Two", "Three"})
      desk.ok("todo_save", {{"todo", {{"title", title}}}});
    EXPECT_EQ(desk.ok("webdav_sync_now", {{"settingsBundle", nullptr}})["pushed"], 3);
  }
  const fs::path remote_todos = (*apache)->folder("basic") / "Damaged" / "todos.json";
  ASSERT_EQ(Json::parse(testing::read_file(remote_todos)).size(), 3u);

  const struct {
    const char* name;
    std::string bytes;
    bool todo_copy_removed;  // by the user, before the sync
    bool todo_rows_kept;     // the to-do store reads, its rows no to-dos
  } kinds[] = {
      {"empty file", "", false, false},
      {"an object", "{}", true, false},
      {"rows that are not records", R"([1,"x",null])", false, true},
      {"numeric ids", R"([{"id":1,"enabled":true}])", false, true},
      {"ill-formed UTF-8", "{\"enabled\":true,\"url\":\"\xFF\"}", false, false},
      {"cut short", "[{\"id\":\"t", true, false},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(std::string(kind.name) + (kind.todo_copy_removed ? ", the copy removed" : ""));
    testing::TempDir dir;
    fs::copy(original / "home", dir / "home", fs::copy_options::recursive);
    const fs::path data = test::app_data_of(dir);
    fs::remove_all(data / "logs");
    const fs::path todos = data / "local-todos" / "index.json";
    const fs::path webdav_file = data / "local-webdav" / "config.json";
    const fs::path vault_file = data / "local-vault" / "config.json";
    for (const fs::path& file : {todos, webdav_file, vault_file})
      testing::write_file(file, kind.bytes);

    DamagedDesk desk(dir);
    ASSERT_TRUE(desk.connect()) << desk.child->err_text();

    // The settings read as the defaults and name the copy kept of them.
    const Json vault = desk.ok("vault_config_get");
    EXPECT_EQ(vault["enabled"], false);
    EXPECT_EQ(vault["damagedCopy"], copy_of(vault_file).string());
    const Json settings = desk.ok("webdav_config_get");
    EXPECT_EQ(settings["enabled"], false);
    EXPECT_EQ(settings["url"], "");
    EXPECT_EQ(settings["damagedCopy"], copy_of(webdav_file).string());
    EXPECT_EQ(settings["hasPassword"], true);  // the secret store was not damaged
    EXPECT_EQ(settings["passwordFile"], (data / "secrets" / "secrets.json").string());

    // The first read of a damaged store fails naming the copy; then it is
    // empty. Rows without a string id are listed as they are, and stay.
    const Json rows = kind.todo_rows_kept ? Json::parse(kind.bytes) : Json::array();
    if (kind.todo_rows_kept) {
      EXPECT_EQ(desk.ok("todo_list"), rows);
      EXPECT_EQ(testing::read_file(todos), kind.bytes);
      EXPECT_TRUE(store::set_aside_copies(todos).empty());
    } else {
      const Json first = desk.client.command("todo_list");
      ASSERT_TRUE(first.contains("err")) << first.dump();
      EXPECT_NE(first["err"].get<std::string>().find("; preserved as " + copy_of(todos).string()),
                std::string::npos)
          << first.dump();
      EXPECT_EQ(desk.ok("todo_list"), Json::array());
    }
    for (const fs::path& file : {todos, webdav_file, vault_file}) {
      if (file == todos && kind.todo_rows_kept) continue;
      EXPECT_FALSE(fs::exists(file)) << file;
      EXPECT_EQ(testing::read_file(copy_of(file)), kind.bytes) << file;
    }
    const std::string log = test::desk_log_text(data);
    EXPECT_NE(log.find("Vault settings " + vault_file.string() + " are unreadable"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("WebDAV settings " + webdav_file.string() + " are unreadable"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Local store " + todos.string() + " is unreadable") != std::string::npos,
              !kind.todo_rows_kept)
        << log;

    if (kind.todo_copy_removed) fs::remove(copy_of(todos));

    // Saved again, the settings are in force; the sync brings the to-dos
    // back and deletes nothing on the server, and the rows stay.
    EXPECT_FALSE(desk.ok("webdav_config_save", {{"config", webdav}}).contains("damagedCopy"));
    const Json sync = desk.ok("webdav_sync_now", {{"settingsBundle", nullptr}});
    EXPECT_EQ(sync["pulled"], 3);
    EXPECT_EQ(sync["deletions"], 0);
    const Json listed = desk.ok("todo_list");
    ASSERT_EQ(listed.size(), 3u + rows.size());
    EXPECT_EQ(Json(std::vector<Json>(listed.end() - rows.size(), listed.end())), rows);
    EXPECT_EQ(Json::parse(testing::read_file(remote_todos)).size(), 3u);
    desk.ok("vault_config_save", {{"config", {{"enabled", false}, {"path", nullptr}}}});
    EXPECT_FALSE(desk.ok("vault_config_get").contains("damagedCopy"));
  }
}

TEST(DamagedFilesDesk, AnUnwrittenMarkdownCopyKeepsOneSavedRecordAndIsNamed) {
  testing::TempDir dir;
  const fs::path data = test::app_data_of(dir);
  const fs::path mirror = data / "vault";
  testing::write_file(mirror / "Tasks", "a file where the folder goes");
  testing::write_file(mirror / "Journal", "a file where the folder goes");
  DamagedDesk desk(dir);
  ASSERT_TRUE(desk.connect()) << desk.child->err_text();

  const Json todo = desk.ok("todo_save", {{"todo", {{"title", "Buy milk"}}}});
  EXPECT_EQ(todo["title"], "Buy milk");
  EXPECT_EQ(todo["mirrorWarning"], (Json{{"path", (mirror / "Tasks").string()},
                                         {"reason", "Not a directory (os error 20)"}}));
  const Json note = desk.ok("inspiration_save", {{"inspiration", {{"text", "hello"}}}});
  EXPECT_EQ(note["text"], "hello");
  EXPECT_EQ(note["mirrorWarning"], (Json{{"path", (mirror / "Journal").string()},
                                         {"reason", "Not a directory (os error 20)"}}));

  // One of each is stored, without the warning.
  const Json todos = desk.ok("todo_list");
  ASSERT_EQ(todos.size(), 1u);
  EXPECT_EQ(todos[0]["id"], todo["id"]);
  EXPECT_FALSE(todos[0].contains("mirrorWarning"));
  const Json notes = desk.ok("inspiration_list");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_FALSE(notes[0].contains("mirrorWarning"));

  const std::string log = test::desk_log_text(data);
  EXPECT_NE(log.find("Could not write the task note " + (mirror / "Tasks").string() +
                     ": Not a directory (os error 20)"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("Could not write the journal note " + (mirror / "Journal").string()),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace kavro::shell
