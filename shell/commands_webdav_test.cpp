// shell/commands_webdav_test.cpp
// The WebDAV commands called as the page calls them, on the headless App:
// the settings and the password, and the server commands against a real
// Apache mod_dav folder.
#include "shell/commands_webdav.h"

#include <gtest/gtest.h>

#include "shell/headless_dispatch_test_fixture.h"
#include "store/record_store.h"
#include "store/secrets.h"
#include "store/secrets_file.h"
#include "testing/apache_dav.h"
#include "testing/require_tools.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;

// Runs each command through the headless dispatcher and then inspects the temporary data folder,
// so a test can check both a command's answer and which files it wrote.
class WebdavCommandsTest : public test::HeadlessDispatchTest {
 protected:
  WebdavCommandsTest() {
    // Installing a file-backed secret store under data()/secrets puts the password in a known
    // file, which the password checks below rely on. The EXPECT records a refused install without
    // stopping the fixture.
    EXPECT_TRUE(services_.store.set_secret_store(std::make_unique<secrets::SecretStore>(
        std::make_unique<secrets::SecretFileBackend>(data() / "secrets"))));
  }
  fs::path data() const { return temp_.path() / "data"; }

  // Every file under the application data whose bytes hold `text`.
  std::vector<fs::path> files_holding(const std::string& text) const {
    std::vector<fs::path> found;
    // Walks every entry below data(), so a copy of a secret in any subfolder, such as the logs,
    // shows up in the result.
    for (const auto& entry : fs::recursive_directory_iterator(data())) {
      if (entry.is_regular_file() &&
          testing::read_file(entry.path()).find(text) != std::string::npos) {
        found.push_back(entry.path());
      }
    }
    return found;
  }
};

TEST_F(WebdavCommandsTest, SettingsAndPasswordRoundTrip) {
  // The secret store is the program's own file here: the answers name it.
  const std::string password_file = (data() / "secrets" / "secrets.json").string();
  // These are the defaults the page sees before anything was saved. passwordFile is added
  // separately because its path depends on the temporary folder.
  Json fresh = Json::parse(
      R"({"enabled":false,"url":"","username":"","remotePath":"Kavro","autoSync":false,)"
      R"("allowSelfSigned":false,"lastSyncAt":null,"hasPassword":false})");
  fresh["passwordFile"] = password_file;
  EXPECT_EQ(command("webdav_config_get").value(), fresh);
  // A config object without "enabled" is refused while the arguments are decoded, before any URL
  // check runs.
  EXPECT_EQ(command("webdav_config_save", Json{{"config", {{"url", "x"}}}}).error(),
            "invalid args `config` for command `webdav_config_save`: missing field `enabled`");
  // With the field present, the URL check runs, and a scheme other than http or https is refused.
  EXPECT_EQ(command("webdav_config_save", Json{{"config", {{"enabled", true}, {"url", "ftp://h"}}}})
                .error(),
            "Server URL must use http or https");

  // Setting a password answers null. It is stored before the save below, which is why that save
  // reports hasPassword true.
  EXPECT_EQ(command("webdav_set_password", Json{{"password", " pass word 42 "}}).value(), nullptr);
  // The padded URL, the slashes around remotePath and the page's own hasPassword false test how
  // the save normalises what it is given.
  Result<Json> saved = command("webdav_config_save", Json{{"config",
                                                           {{"enabled", true},
                                                            {"url", " https://dav.example.org/x "},
                                                            {"remotePath", "/a/b/"},
                                                            {"hasPassword", false}}}});
  ASSERT_TRUE(saved.ok()) << saved.error();
  // The answer shows the URL trimmed and "/a/b/" stripped to "a/b". Unset fields take their
  // defaults, and hasPassword is true because it follows the stored password, not the value sent.
  Json stored = Json::parse(
      R"({"enabled":true,"url":"https://dav.example.org/x","username":"","remotePath":"a/b",)"
      R"("autoSync":false,"allowSelfSigned":false,"lastSyncAt":null,"hasPassword":true})");
  stored["passwordFile"] = password_file;
  EXPECT_EQ(*saved, stored);
  // The password is kept only by the secret store.
  std::vector<fs::path> holders = files_holding("pass word 42");
  // Exactly one file under the data folder holds the password text, and it sits in the secrets
  // folder, so the saved settings do not carry it.
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].parent_path(), data() / "secrets");

  // An empty password clears the stored one, and the settings then report hasPassword false.
  EXPECT_EQ(command("webdav_set_password", Json{{"password", ""}}).value(), nullptr);
  EXPECT_EQ(command("webdav_config_get").value()["hasPassword"], false);
}

TEST_F(WebdavCommandsTest, ServerCommandsAgainstApache) {
  // apache2 is required to be found only when the helper does not name /usr/sbin/apache2. openssl
  // is required in every case.
  if (testing::apache2_program() != "/usr/sbin/apache2") KAVRO_REQUIRE_PROGRAMS("apache2");
  KAVRO_REQUIRE_PROGRAMS("openssl");
  Result<std::unique_ptr<testing::ApacheDav>> apache = testing::ApacheDav::start();
  ASSERT_TRUE(apache.ok()) << apache.error();
  // The target is the server's "digest" folder; the notes check below reads the written file back
  // from that folder on disk.
  const Json config = {{"enabled", true},
                       {"url", (*apache)->http_url() + "/digest/"},
                       {"username", testing::ApacheDav::kUser}};

  // webdav_test_connection takes the config and password as arguments, so it works before anything
  // is saved. A wrong password yields the login message.
  EXPECT_EQ(
      command("webdav_test_connection", Json{{"config", config}, {"password", "wrong"}}).error(),
      "Authentication failed: check the username and app password");
  EXPECT_EQ(command("webdav_test_connection",
                    Json{{"config", config}, {"password", testing::ApacheDav::kPassword}})
                .value(),
            true);
  // Sync is refused while the saved settings are still disabled, before the password is looked at.
  EXPECT_EQ(command("webdav_sync_now", Json{{"settingsBundle", nullptr}}).error(),
            "WebDAV sync is disabled");
  ASSERT_TRUE(command("webdav_config_save", Json{{"config", config}}).ok());
  // Once enabled settings are saved, the next missing piece is the password.
  EXPECT_EQ(command("webdav_sync_now", Json{{"settingsBundle", nullptr}}).error(),
            "WebDAV password is not configured");
  ASSERT_TRUE(
      command("webdav_set_password", Json{{"password", testing::ApacheDav::kPassword}}).ok());

  // One record in the local to-do store gives the sync exactly one thing to push.
  ASSERT_TRUE(store::save_store_value(app_->paths(), "local-todos",
                                      Json{{"id", "t1"}, {"title", "Ship it"}})
                  .ok());
  // Clearing earlier events leaves only the progress events of this sync and of the notes push for
  // the check below.
  events_.clear();
  Result<Json> synced = command("webdav_sync_now", Json{{"settingsBundle", {{"theme", "dark"}}}});
  ASSERT_TRUE(synced.ok()) << synced.error();
  EXPECT_EQ((*synced)["pushed"], 1);
  // The sync's own time stamp is stored as lastSyncAt, so a later config read reports the same
  // value.
  EXPECT_EQ(command("webdav_config_get").value()["lastSyncAt"], (*synced)["syncedAt"]);
  // The running flag is back to false once the command has answered.
  EXPECT_FALSE(states_.app_state().webdav_sync_running());

  Result<Json> pushed =
      command("webdav_put_notes",
              Json{{"notes", {{{"fileId", "n1"}, {"title", "Hello"}, {"markdown", "# Hello"}}}}});
  ASSERT_TRUE(pushed.ok()) << pushed.error();
  // One note was written, and none was removed or failed.
  EXPECT_EQ(pushed->dump(), R"({"errors":[],"failed":0,"removed":0,"written":1})");
  // The note lands as "Hello.md" under the default remote folder "Kavro" and a "notes" subfolder,
  // with the Markdown text unchanged.
  EXPECT_EQ(testing::read_file((*apache)->folder("digest") / "Kavro" / "notes" / "Hello.md"),
            "# Hello");

  std::vector<std::string> kinds;
  for (const auto& [name, payload] : events_named("webdav-sync-progress")) {
    kinds.push_back(payload["type"]);
  }
  // The records sync reports "records" then "done", and the notes push reports "note" for its one
  // note then "notes-done", in that order.
  EXPECT_EQ(kinds, (std::vector<std::string>{"records", "done", "note", "notes-done"}));
  // Even after the server commands ran, only the secrets file holds the password.
  std::vector<fs::path> holders = files_holding(testing::ApacheDav::kPassword);
  ASSERT_EQ(holders.size(), 1u);
  EXPECT_EQ(holders[0].parent_path(), data() / "secrets");
}

}  // namespace
}  // namespace kavro::shell
