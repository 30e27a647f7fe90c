// shell/damaged_vault_desk_test.cpp
// The real kavro-desk (--headless, control socket) over a damaged Markdown
// mirror index and over damaged settings it cannot set aside:
//  - the index of the to-do and note copies damaged in each way below: one
//    edit of every record, a restart and two syncs with a real Apache leave
//    one Markdown file per record and the user's copies of one as they were,
//    and the log says the index was set aside;
//  - the WebDAV and vault settings damaged in a folder that is read-only:
//    the defaults are in force, the files stay as they were, and the
//    settings answers say the file does not read and why no copy was made.
#include <gtest/gtest.h>

#include <map>

#include "shell/desktop_app_test_fixture.h"
#include "store/set_aside.h"
#include "testing/apache_dav.h"
#include "testing/read_only_folder.h"
#include "testing/require_tools.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::ControlClient;

using MirrorDesk = test::HeadlessDeskProcess;

// The Markdown files in `folder`.
size_t markdown_count(const fs::path& folder) {
  size_t n = 0;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(folder, ec)) {
    n += entry.path().extension() == ".md" ? 1 : 0;
  }
  return n;
}

const struct {
  const char* name;
  std::string bytes;
} kMirrorDamage[] = {
    {"empty", ""},
    {"garbage", "\x01\x02 not JSON"},
    {"wrong types", R"({"id": 1, "fileName": ["a.md"]})"},
    {"ill-formed UTF-8", "[{\"id\":\"todo:\xFF\"}]"},
};

TEST(DamagedVaultDesk, ADamagedMirrorIndexLeavesOneMarkdownFilePerRecord) {
  if (testing::apache2_program() != "/usr/sbin/apache2") KAVRO_REQUIRE_PROGRAMS("apache2");
  KAVRO_REQUIRE_PROGRAMS("openssl");
  Result<std::unique_ptr<testing::ApacheDav>> apache = testing::ApacheDav::start();
  ASSERT_TRUE(apache.ok()) << apache.error();
  const Json webdav = {{"enabled", true},
                       {"url", (*apache)->http_url() + "/basic"},
                       {"username", testing::ApacheDav::kUser},
                       {"remotePath", "Mirror"}};

  // One installation with five to-dos and four notes, each mirrored, in step
  // with the server.
  testing::TempDir original;
  std::vector<Json> todos, notes;
  {
    MirrorDesk desk(original);
    ASSERT_TRUE(desk.connect()) << desk.child->err_text();
    desk.ok("webdav_config_save", {{"config", webdav}});
    desk.ok("webdav_set_password", {{"password", testing::ApacheDav::kPassword}});
    for (const char* title : {"Plan", "Plan", "Call Ann", "Book the room", "Send minutes"})
      todos.push_back(desk.ok("todo_save", {{"todo", {{"title", title}}}}));
    for (const char* text : {"Idea", "Idea", "Weekly plan", "Ask about the budget"})
      notes.push_back(desk.ok("inspiration_save", {{"inspiration", {{"text", text}}}}));
    EXPECT_EQ(desk.ok("webdav_sync_now", {{"settingsBundle", nullptr}})["pushed"], 5);
  }
  // The user's copies of the first Plan's file, front matter and all, one
  // with notes of their own: never taken for the record's own file.
  const fs::path tasks = test::app_data_of(original) / "vault" / "Tasks";
  const std::string plan = testing::read_file(tasks / "Plan.md");
  const std::map<std::string, std::string> copies = {
      {"Plan (copy).md", plan + "\nMy notes from the call.\n"}, {"Plan copy.md", plan}};
  for (const auto& [name, bytes] : copies) testing::write_file(tasks / name, bytes);

  for (const auto& kind : kMirrorDamage) {
    SCOPED_TRACE(kind.name);
    testing::TempDir dir;
    fs::copy(original / "home", dir / "home", fs::copy_options::recursive);
    const fs::path data = test::app_data_of(dir);
    fs::remove_all(data / "logs");
    const fs::path index = data / "local-vault-entries" / "index.json";
    testing::write_file(index, kind.bytes);
    {
      MirrorDesk desk(dir);
      ASSERT_TRUE(desk.connect()) << desk.child->err_text();
      // One edit of each: two change the title, the rest the content.
      for (size_t i = 0; i < todos.size(); ++i) {
        Json todo = todos[i];
        todo.erase("mirrorWarning");
        if (i < 2) todo["title"] = todo["title"].get<std::string>() + " edited";
        todo["completed"] = true;
        EXPECT_FALSE(desk.ok("todo_save", {{"todo", todo}}).contains("mirrorWarning"));
      }
      for (size_t i = 0; i < notes.size(); ++i) {
        const std::string text = notes[i]["text"].get<std::string>();
        const Json edited = desk.ok(
            "inspiration_save",
            {{"inspiration",
              {{"id", notes[i]["id"]}, {"text", i < 2 ? text + " edited" : text + "\nmore"}}}});
        EXPECT_FALSE(edited.contains("mirrorWarning")) << edited.dump();
      }
    }
    MirrorDesk desk(dir);
    ASSERT_TRUE(desk.connect()) << desk.child->err_text();
    for (int round = 0; round < 2; ++round) {
      const Json sync = desk.ok("webdav_sync_now", {{"settingsBundle", nullptr}});
      EXPECT_EQ(sync["deletions"], 0) << sync.dump();
    }
    EXPECT_EQ(desk.ok("todo_list").size(), 5u);
    EXPECT_EQ(markdown_count(data / "vault" / "Tasks"), 5u + copies.size());
    for (const auto& [name, bytes] : copies) {
      EXPECT_EQ(testing::read_file(data / "vault" / "Tasks" / name), bytes) << name;
    }
    EXPECT_FALSE(fs::exists(data / "vault" / "Tasks" / "Plan.md"));  // now "Plan edited.md"
    EXPECT_EQ(markdown_count(data / "vault" / "Journal"), 4u);
    EXPECT_EQ(store::set_aside_copies(index).size(), 1u);
    const std::string log = test::desk_log_text(data);
    EXPECT_NE(log.find("Local store " + index.string() + " is unreadable"), std::string::npos)
        << log;
  }
}

TEST(DamagedVaultDesk, DamagedSettingsInAReadOnlyFolderAreSaidWithTheReason) {
  const struct {
    const char* name;
    std::string bytes;
  } kinds[] = {
      {"empty", ""},
      {"garbage", "{\"enabled\": true, \"url\": \"https://dav.exa"},
      {"wrong types", R"({"enabled": "yes", "path": 5})"},
      {"ill-formed UTF-8", "{\"enabled\":true,\"url\":\"\xFF\"}"},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    testing::TempDir dir;
    const fs::path data = test::app_data_of(dir);
    const fs::path webdav_file = data / "local-webdav" / "config.json";
    const fs::path vault_file = data / "local-vault" / "config.json";
    std::vector<std::unique_ptr<testing::ReadOnlyFolder>> frozen;
    for (const fs::path& file : {webdav_file, vault_file}) {
      testing::write_file(file, kind.bytes);
      Result<std::unique_ptr<testing::ReadOnlyFolder>> made =
          testing::ReadOnlyFolder::make(file.parent_path());
      ASSERT_TRUE(made.ok()) << made.error();
      frozen.push_back(std::move(made).value());
    }
    MirrorDesk desk(dir);
    ASSERT_TRUE(desk.connect()) << desk.child->err_text();
    for (int read = 0; read < 2; ++read) {
      const Json vault = desk.ok("vault_config_get");
      EXPECT_EQ(vault["enabled"], false);
      EXPECT_FALSE(vault.contains("damagedCopy"));
      ASSERT_TRUE(vault.contains("unreadable")) << vault.dump();
      EXPECT_EQ(vault["unreadable"]["path"], vault_file.string());
      EXPECT_FALSE(vault["unreadable"]["reason"].get<std::string>().empty());
      EXPECT_NE(vault["unreadable"]["copyError"].get<std::string>().find("(os error "),
                std::string::npos)
          << vault.dump();
      const Json settings = desk.ok("webdav_config_get");
      EXPECT_EQ(settings["enabled"], false);
      EXPECT_FALSE(settings.contains("damagedCopy"));
      ASSERT_TRUE(settings.contains("unreadable")) << settings.dump();
      EXPECT_EQ(settings["unreadable"]["path"], webdav_file.string());
      EXPECT_NE(settings["unreadable"]["copyError"].get<std::string>().find("(os error "),
                std::string::npos)
          << settings.dump();
    }
    // A sync is refused as off; nothing of the files was changed or moved.
    const Json sync = desk.client.command("webdav_sync_now", {{"settingsBundle", nullptr}});
    EXPECT_EQ(sync.value("err", ""), "WebDAV sync is disabled") << sync.dump();
    for (const fs::path& file : {webdav_file, vault_file}) {
      EXPECT_EQ(testing::read_file(file), kind.bytes) << file;
      EXPECT_TRUE(store::set_aside_copies(file).empty()) << file;
    }
    const std::string log = test::desk_log_text(data);
    EXPECT_NE(log.find("Vault settings " + vault_file.string() + " are unreadable"),
              std::string::npos)
        << log;
    desk.stop();
  }
}

}  // namespace
}  // namespace kavro::shell
