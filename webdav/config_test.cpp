// webdav/config_test.cpp
#include "webdav/config.h"

#include <gtest/gtest.h>

#include <set>

#include "base/atomic_file.h"
#include "store/secrets_file.h"
#include "store/set_aside.h"
#include "testing/fake_secret_backend.h"
#include "testing/read_only_folder.h"
#include "testing/temp_dir.h"

namespace kavro::webdav {
namespace {

// Each test gets a fresh temporary folder, AppPaths under it, and a SecretStore over a fake
// backend.
class WebdavConfigTest : public ::testing::Test {
 protected:
  // Members initialise in declaration order: dir_ before paths_, which needs its path, and
  // backend_ before secrets_ takes ownership of it. backend_ stays as a raw pointer so tests can
  // make the fake fail; it lives exactly as long as secrets_.
  WebdavConfigTest()
      : paths_(AppPaths::under(dir_.path())),
        backend_(new testing::FakeSecretBackend()),
        secrets_(std::unique_ptr<secrets::SecretBackend>(backend_)) {}

  // The location the tests expect webdav_config_path to use under this fixture's folder.
  std::filesystem::path file() const { return dir_.path() / "data/local-webdav/config.json"; }

  testing::TempDir dir_;
  AppPaths paths_;
  testing::FakeSecretBackend* backend_;
  secrets::SecretStore secrets_;
};

// Settings that do not read in a folder that is read-only cannot be set
// aside: the defaults are in force, the file stays as it was, and the answer
// says why it is unread and why it stayed (before, only the log did).
TEST_F(WebdavConfigTest, UnreadableSettingsThatCannotBeSetAsideAreSaid) {
  // Each kind of unreadable content, paired with a fragment the "reason" must contain.
  const struct {
    const char* name;
    std::string text;
    const char* reason;
  } kinds[] = {
      {"empty", "", "unexpected end of input"},
      {"garbage", "not json", "syntax error"},
      {"wrong types", R"({"enabled":"yes"})", "invalid type"},
      {"ill-formed UTF-8", "{\"enabled\":true,\"url\":\"\xFF\"}", "valid UTF-8"},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    // Clears the previous kind's file, copies and folder, so every round starts alone.
    std::filesystem::remove_all(file().parent_path());
    testing::write_file(file(), kind.text);
    // A read-only folder makes setting the file aside impossible; resetting `frozen` makes it
    // writable again.
    Result<std::unique_ptr<testing::ReadOnlyFolder>> frozen =
        testing::ReadOnlyFolder::make(file().parent_path());
    ASSERT_TRUE(frozen.ok()) << frozen.error();
    std::optional<store::UnreadableSettings> unreadable;
    Result<WebdavConfig> loaded = load_webdav_config(paths_, secrets_, &unreadable);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, WebdavConfig());
    EXPECT_EQ(testing::read_file(file()), kind.text);
    // Nothing was copied aside, which is also why damagedCopy must be absent below.
    EXPECT_TRUE(store::set_aside_copies(file()).empty());
    ASSERT_TRUE(unreadable.has_value());
    const OrderedJson answer = config_answer(paths_, *loaded, secrets_, unreadable);
    EXPECT_FALSE(answer.contains("damagedCopy"));
    ASSERT_TRUE(answer.contains("unreadable")) << answer.dump();
    EXPECT_EQ(answer["unreadable"]["path"], file().string());
    EXPECT_NE(answer["unreadable"]["reason"].get<std::string>().find(kind.reason),
              std::string::npos)
        << answer.dump();
    // copyError carries the operating system's error text from the failed copy.
    EXPECT_NE(answer["unreadable"]["copyError"].get<std::string>().find("(os error "),
              std::string::npos)
        << answer.dump();
    // Once the folder can be written again, the file is set aside as usual.
    frozen->reset();
    // Cleared so the check after this load reflects only this load.
    unreadable.reset();
    EXPECT_EQ(load_webdav_config(paths_, secrets_, &unreadable).value(), WebdavConfig());
    EXPECT_FALSE(unreadable.has_value());
    EXPECT_EQ(store::set_aside_copies(file()).size(), 1u);
  }
}

TEST_F(WebdavConfigTest, AMissingFileGivesTheDefaults) {
  Result<WebdavConfig> fresh = load_webdav_config(paths_, secrets_);
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  // The exact default record, with the members in their fixed order.
  EXPECT_EQ(to_json(*fresh).dump(),
            R"({"enabled":false,"url":"","username":"","remotePath":"Kavro","autoSync":false,)"
            R"("allowSelfSigned":false,"lastSyncAt":null,"hasPassword":false})");
  // With a fake store that has no file, no copy set aside and no report, the answer is exactly the
  // record.
  EXPECT_EQ(config_answer(paths_, *fresh, secrets_), to_json(*fresh));
}

// Settings the program cannot have written give the defaults; the file is
// kept aside, not overwritten by the next save, and the answers name it until
// settings are saved again.
TEST_F(WebdavConfigTest, UnreadableSettingsAreSetAsideAndNamed) {
  // "{}" lacks `enabled`, "[]" fails the length check, "" and "not json" fail to parse, and the
  // last has ill-formed UTF-8.
  const std::string texts[] = {"{}", "not json", R"({"enabled":"yes"})",
                               "[]", "",         "{\"enabled\":true,\"url\":\"https://h/\xFF\"}"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    std::filesystem::remove_all(file().parent_path());
    testing::write_file(file(), text);
    Result<WebdavConfig> loaded = load_webdav_config(paths_, secrets_);
    ASSERT_TRUE(loaded.ok()) << loaded.error();
    EXPECT_EQ(*loaded, WebdavConfig());
    // The file is moved aside rather than copied, so the next load sees no file and the copy stays
    // untouched.
    EXPECT_FALSE(std::filesystem::exists(file()));
    const std::set<std::string> copies = store::set_aside_copies(file());
    ASSERT_EQ(copies.size(), 1u);
    const std::filesystem::path copy = file().parent_path() / *copies.begin();
    EXPECT_EQ(testing::read_file(copy), text);
    EXPECT_EQ(config_answer(paths_, *loaded, secrets_)["damagedCopy"], copy.string());
    // Read again: still the defaults, the copy untouched.
    EXPECT_EQ(load_webdav_config(paths_, secrets_).value(), WebdavConfig());
    EXPECT_EQ(testing::read_file(copy), text);
    // Saved settings are in force again; the answer no longer names the copy.
    Result<WebdavConfig> saved = webdav_config_save(paths_, secrets_, WebdavConfig());
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_FALSE(config_answer(paths_, *saved, secrets_).contains("damagedCopy"));
    EXPECT_EQ(testing::read_file(copy), text);
  }
}

// The answer says where the password went: the program's own file when the
// secret store is that file, nothing more for a keyring.
TEST_F(WebdavConfigTest, TheAnswerNamesThePasswordFileOfTheFileStore) {
  // The fake backend reports no file, so passwordFile is absent.
  EXPECT_FALSE(config_answer(paths_, WebdavConfig(), secrets_).contains("passwordFile"));
  const std::filesystem::path folder = dir_.path() / "data" / "secrets";
  secrets::SecretStore file_store(std::make_unique<secrets::SecretFileBackend>(folder));
  ASSERT_TRUE(webdav_set_password(file_store, "pw").ok());
  Result<WebdavConfig> loaded = load_webdav_config(paths_, file_store);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  OrderedJson answer = config_answer(paths_, *loaded, file_store);
  EXPECT_EQ(answer["hasPassword"], true);
  EXPECT_EQ(answer["passwordFile"], (folder / "secrets.json").string());
  // The password's text never appears anywhere in the answer.
  EXPECT_EQ(answer.dump().find("\"pw\""), std::string::npos);
}

TEST_F(WebdavConfigTest, ReadsObjectsAndArraysByTheSameRules) {
  Result<WebdavConfig> array =
      webdav_config_from_json(Json::parse(R"([true, "https://h/", "me"])"));
  ASSERT_TRUE(array.ok()) << array.error();
  EXPECT_TRUE(array->enabled);
  EXPECT_EQ(array->username, "me");
  EXPECT_EQ(array->remote_path, "Kavro");
  Result<WebdavConfig> object = webdav_config_from_json(
      Json::parse(R"({"enabled":true,"lastSyncAt":"2025-01-01T00:00:00.000Z","extra":1})"));
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(object->last_sync_at, "2025-01-01T00:00:00.000Z");
  // In order: missing `enabled`, a number for url, an empty array, nine elements, and a
  // non-object, non-array value.
  for (const char* bad : {R"({})", R"({"enabled":true,"url":5})", R"([])",
                          R"([true,"","","",false,false,null,false,1])", R"("x")"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(webdav_config_from_json(Json::parse(bad)).ok());
  }
}

TEST_F(WebdavConfigTest, SaveCleansChecksAndReportsTheSecretStore) {
  struct Case {
    bool enabled;
    const char* url;
    const char* remote_path;
    // Error cases leave the last two members null, since they are never read.
    const char* error;  // nullptr: saved
    const char* stored_url;
    const char* stored_path;
  };
  const Case cases[] = {
      {true, "  https://dav.example.org/dav  ", " /team/notes/ ", nullptr,
       "https://dav.example.org/dav", "team/notes"},
      {true, "ftp://dav.example.org", "Kavro", "Server URL must use http or https"},
      {true, "   ", "Kavro", "Server URL is required"},
      {true, "http://", "Kavro", "Server URL is missing a host"},
      {true, "dav.example.org", "Kavro", "Server URL is not a valid URL"},
      {true, "https://h/", "..", "Remote folder is not valid"},
      {true, "https://h/", "a/./b", "Remote folder is not valid"},
      {false, "ftp://x", "///", nullptr, "ftp://x", "Kavro"},
      {false, "", "", nullptr, "", "Kavro"},
      {false, "http://", "..", nullptr, "http://", ".."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    // Removed each round so the exists check below proves that a refused save wrote nothing.
    std::filesystem::remove(file());
    WebdavConfig input;
    input.enabled = c.enabled;
    input.url = c.url;
    input.username = "  me ";
    input.remote_path = c.remote_path;
    // Set to true so the test shows that the returned hasPassword comes from the empty store
    // (false) while the file keeps true.
    input.has_password = true;  // never trusted
    Result<WebdavConfig> saved = webdav_config_save(paths_, secrets_, input);
    if (c.error != nullptr) {
      ASSERT_FALSE(saved.ok());
      EXPECT_EQ(saved.error(), c.error);
      EXPECT_FALSE(std::filesystem::exists(file()));
      continue;
    }
    ASSERT_TRUE(saved.ok()) << saved.error();
    EXPECT_EQ(saved->url, c.stored_url);
    EXPECT_EQ(saved->username, "me");
    EXPECT_EQ(saved->remote_path, c.stored_path);
    EXPECT_FALSE(saved->has_password);
    // The file keeps the caller's hasPassword, in the fixed member order.
    Json stored = Json::parse(testing::read_file(file()));
    EXPECT_EQ(stored["hasPassword"], true);
    EXPECT_EQ(stored["url"], c.stored_url);
    // Confirms the two-space indent with enabled written first.
    EXPECT_TRUE(testing::read_file(file()).starts_with("{\n  \"enabled\": "));
  }
}

TEST_F(WebdavConfigTest, PasswordLivesOnlyInTheSecretStore) {
  // Removing when nothing is stored still succeeds.
  EXPECT_TRUE(webdav_set_password(secrets_, "").ok());  // nothing to delete
  ASSERT_TRUE(webdav_set_password(secrets_, "  spaced pw ").ok());
  EXPECT_EQ(secrets_.secret_get(secrets::kWebdavPasswordAccount).value(), "  spaced pw ");
  Result<WebdavConfig> loaded = load_webdav_config(paths_, secrets_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_TRUE(loaded->has_password);
  WebdavConfig config;
  config.has_password = false;
  // Returns true even though the caller passed false, because the store holds a password.
  ASSERT_TRUE(webdav_config_save(paths_, secrets_, config).value().has_password);
  EXPECT_EQ(testing::read_file(file()).find("spaced"), std::string::npos);
  ASSERT_TRUE(webdav_set_password(secrets_, "").ok());
  EXPECT_FALSE(load_webdav_config(paths_, secrets_).value().has_password);
  EXPECT_EQ(stored_password(secrets_).error(), "WebDAV password is not configured");
}

TEST_F(WebdavConfigTest, SecretStoreFailuresAreReported) {
  // The fake now fails every call, so the load fails even with no settings file, and setting the
  // password returns the same message.
  backend_->fail_with(Error("keyring locked"));
  EXPECT_EQ(load_webdav_config(paths_, secrets_).error(), "keyring locked");
  EXPECT_EQ(webdav_set_password(secrets_, "x").message(), "keyring locked");
}

TEST(NormalizeRemotePath, TrimsSlashesAndFallsBackToTheDefault) {
  // Spaces and outer slashes are both trimmed, and an empty result falls back to "Kavro".
  EXPECT_EQ(normalize_remote_path("  /a/b/  "), "a/b");
  EXPECT_EQ(normalize_remote_path("//"), "Kavro");
  EXPECT_EQ(normalize_remote_path(""), "Kavro");
  EXPECT_EQ(normalize_remote_path("\xc2\xa0Notes\xc2\xa0"), "Notes");
  EXPECT_EQ(default_remote_path(), "Kavro");
}

}  // namespace
}  // namespace kavro::webdav
