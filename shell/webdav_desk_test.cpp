// shell/webdav_desk_test.cpp
// Two installations of the real kavro-desk (--headless, each with its own
// application data and control socket) keeping their to-dos and settings in
// step through one Apache mod_dav folder.
#include <gtest/gtest.h>

#include "shell/desktop_app_test_fixture.h"
#include "testing/apache_dav.h"
#include "testing/require_tools.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using test::Child;
using test::ControlClient;

// One kavro-desk with its own folders.
struct Desk {
  explicit Desk(const std::string& name) {
    child = std::make_unique<Child>(
        test::desk_binary(),
        std::vector<std::string>{"--headless", "--control-socket", (dir / "control.sock").string()},
        test::private_env(dir), dir / name);
  }
  fs::path data() const { return dir / "home" / "data" / "com.kavro.tolvimark"; }
  bool connect() { return child->started() && client.connect(dir / "control.sock"); }

  testing::TempDir dir;
  std::unique_ptr<Child> child;
  ControlClient client;
};

TEST(WebdavDesk, TwoInstallationsThroughApache) {
  if (testing::apache2_program() != "/usr/sbin/apache2") KAVRO_REQUIRE_PROGRAMS("apache2");
  KAVRO_REQUIRE_PROGRAMS("openssl");
  Result<std::unique_ptr<testing::ApacheDav>> apache = testing::ApacheDav::start();
  ASSERT_TRUE(apache.ok()) << apache.error();
  const Json config = {{"enabled", true},
                       {"url", (*apache)->http_url() + "/basic"},
                       {"username", testing::ApacheDav::kUser},
                       {"remotePath", "Shared"}};
  const Json todos =
      Json::parse(R"([{"id":"t1","title":"One","createdAt":"2025-01-01T00:00:00.000Z"},)"
                  R"({"id":"t2","title":"Two","createdAt":"2025-01-02T00:00:00.000Z"}])");
  const Json bundle = {{"theme", "dark"}, {"exportedAt", "2025-01-05T00:00:00.000Z"}};

  Desk a("a");
  testing::write_file(a.data() / "local-todos" / "index.json", todos.dump(2));
  ASSERT_TRUE(a.connect()) << a.child->err_text();
  Desk b("b");
  ASSERT_TRUE(b.connect()) << b.child->err_text();

  for (Desk* desk : {&a, &b}) {
    EXPECT_EQ(desk->client.command("webdav_config_save", {{"config", config}})["ok"]["hasPassword"],
              false);
    EXPECT_EQ(
        desk->client.command("webdav_set_password", {{"password", testing::ApacheDav::kPassword}}),
        (Json{{"id", 2}, {"ok", nullptr}}));
    EXPECT_EQ(desk->client.command("webdav_config_get")["ok"]["hasPassword"], true);
  }
  EXPECT_EQ(a.client.command("webdav_test_connection", {{"config", config}, {"password", nullptr}}),
            (Json{{"id", 4}, {"ok", true}}));

  Json first = a.client.command("webdav_sync_now", {{"settingsBundle", bundle}});
  ASSERT_TRUE(first.contains("ok")) << first.dump();
  EXPECT_EQ(first["ok"]["pushed"], 2);
  EXPECT_EQ(first["ok"]["settingsApplied"], false);
  // The first progress event (other events, such as start-up's, may come
  // before it).
  std::optional<Json> event;
  do {
    event = a.client.next_event();
  } while (event && (*event)["event"] != "webdav-sync-progress");
  ASSERT_TRUE(event.has_value());
  EXPECT_EQ((*event)["payload"]["type"], "records");

  // The fresh installation pulls both and the settings, and deletes nothing.
  Json second = b.client.command("webdav_sync_now", {{"settingsBundle", nullptr}});
  ASSERT_TRUE(second.contains("ok")) << second.dump();
  EXPECT_EQ(second["ok"]["pulled"], 2);
  EXPECT_EQ(second["ok"]["deletions"], 0);
  EXPECT_EQ(second["ok"]["settingsToApply"], bundle);
  Json b_store = Json::parse(testing::read_file(b.data() / "local-todos" / "index.json"));
  EXPECT_EQ(b_store.size(), 2u);
  EXPECT_EQ(
      Json::parse(testing::read_file((*apache)->folder("basic") / "Shared" / "todos.json")).size(),
      2u);

  // The password is in no file of either installation but the secret store's.
  for (Desk* desk : {&a, &b}) {
    for (const auto& entry : fs::recursive_directory_iterator(desk->data())) {
      if (!entry.is_regular_file()) continue;
      if (testing::read_file(entry.path()).find(testing::ApacheDav::kPassword) ==
          std::string::npos) {
        continue;
      }
      EXPECT_EQ(entry.path().parent_path(), desk->data() / "secrets") << entry.path();
    }
  }
}

}  // namespace
}  // namespace kavro::shell
