// feishu/bot_settings_test.cpp
// The settings file's exact bytes, its lenient reading, and the app secret
// kept in the secret store only.
#include "feishu/bot_settings.h"

#include <gtest/gtest.h>

#include <fstream>

#include "base/atomic_file.h"
#include "testing/fake_secret_backend.h"
#include "testing/temp_dir.h"

namespace kavro::feishu {
namespace {

class BotSettingsTest : public ::testing::Test {
 protected:
  // The members are built in declaration order, so dir_ already exists when its path is used for
  // app_. backend_ is set before the fake is moved into the store, which then owns it; the raw
  // pointer stays valid while secrets_ lives.
  BotSettingsTest() : app_(AppPaths::under(dir_.path())) {
    auto backend = std::make_unique<testing::FakeSecretBackend>();
    backend_ = backend.get();
    secrets_ = std::make_unique<secrets::SecretStore>(std::move(backend));
  }
  // Dereferences the path result directly; the file-order test shows it resolves to
  // data/feishu/config.json under the temp dir.
  std::filesystem::path file() { return *feishu_config_path(app_); }
  // An ASSERT failure here only returns from this helper; the calling test goes on running.
  void write_file(const std::string &bytes) { ASSERT_TRUE(atomic_write(file(), bytes).ok()); }

  testing::TempDir dir_;
  AppPaths app_;
  testing::FakeSecretBackend *backend_;
  std::unique_ptr<secrets::SecretStore> secrets_;
};

TEST_F(BotSettingsTest, WritesTheFileInTableOrder) {
  // The chat id starts with a space and holds UTF-8 bytes and a quote. This checks that the value
  // is saved untrimmed, with the quote escaped and the non-ASCII bytes written raw.
  FeishuConfig config{.app_id = "cli_a1",
                      .target_chat_id = " oc_\xE4\xB8\xAD\"",
                      .enabled = true,
                      .push_summary = false,
                      .has_secret = true};
  ASSERT_TRUE(save_config_file(app_, config).ok());
  Result<std::optional<std::string>> bytes = read_whole_file(file());
  ASSERT_TRUE(bytes.ok() && *bytes);
  // Pins the exact bytes: two-space indent, members in table order, and no trailing newline.
  EXPECT_EQ(**bytes,
            "{\n"
            "  \"appId\": \"cli_a1\",\n"
            "  \"targetChatId\": \" oc_\xE4\xB8\xAD\\\"\",\n"
            "  \"enabled\": true,\n"
            "  \"pushSummary\": false,\n"
            "  \"hasSecret\": true\n"
            "}");
  EXPECT_EQ(file(), dir_.path() / "data" / "feishu" / "config.json");
  // Saving with has_secret true still writes nothing to the secret store.
  EXPECT_TRUE(backend_->items().empty());
}

TEST_F(BotSettingsTest, LoadsDefaultsAndTakesHasSecretFromTheStore) {
  const FeishuConfig defaults;
  struct Case {
    const char *name;
    std::optional<std::string> file;
    std::optional<std::string> secret;
    FeishuConfig expected;
  };
  // Any file that does not read yields the defaults. The file's own hasSecret is ignored.
  // has_secret is true only when the store holds a secret, even a blank " ". The array form fills
  // members by position.
  const Case cases[] = {
      {"no file, no secret", std::nullopt, std::nullopt, defaults},
      {"empty object", "{}", std::nullopt, defaults},
      {"invalid JSON", "{nope", std::nullopt, defaults},
      {"wrong type", R"({"appId": 5})", std::nullopt, defaults},
      {"duplicate member", R"({"appId": "a", "appId": "b"})", std::nullopt, defaults},
      {"surplus array element", R"(["a", "", true, true, true, 1])", std::nullopt, defaults},
      {"file claims a secret",
       R"({"appId": "a", "hasSecret": true, "x": [1]})",
       std::nullopt,
       {.app_id = "a"}},
      {"store holds a blank secret", R"({"hasSecret": false})", " ", {.has_secret = true}},
      {"array form",
       R"(["a", "oc", true])",
       "s",
       {.app_id = "a", .target_chat_id = "oc", .enabled = true, .has_secret = true}},
  };
  // The fixture is shared across cases, so each case removes the file and sets or deletes the
  // secret to keep earlier cases from leaking in.
  for (const Case &c : cases) {
    std::filesystem::remove(file());
    if (c.file) write_file(*c.file);
    if (c.secret) {
      backend_->put(secrets::kFeishuAppSecretAccount, *c.secret);
    } else {
      ASSERT_TRUE(secrets_->secret_delete(secrets::kFeishuAppSecretAccount).ok());
    }
    Result<FeishuConfig> loaded = load_config(app_, *secrets_);
    // Damaged files still load successfully, so a failure here names the case and the status
    // message.
    ASSERT_TRUE(loaded.ok()) << c.name << ": " << loaded.status().message();
    EXPECT_EQ(*loaded, c.expected) << c.name;
  }
}

// Settings that do not read are kept beside the file, where the next save
// cannot overwrite them, and the defaults are in force.
TEST_F(BotSettingsTest, DamagedSettingsAreSetAsideWithTheirBytes) {
  // The damaged inputs include a string holding the byte 0xFF, which is not valid UTF-8, and a
  // completely empty file.
  for (const std::string& damaged :
       {std::string("{nope"), std::string(R"({"appId": 5})"),
        std::string(R"({"appId": "a", "appId": "b"})"), std::string("{\"appId\": \"\xFF\"}"),
        std::string()}) {
    SCOPED_TRACE(damaged);
    // The directory is emptied so that only this input's set-aside copy is counted.
    std::filesystem::remove_all(file().parent_path());
    std::filesystem::create_directories(file().parent_path());
    write_file(damaged);
    Result<FeishuConfig> loaded = load_config(app_, *secrets_);
    ASSERT_TRUE(loaded.ok()) << loaded.status().message();
    EXPECT_EQ(*loaded, FeishuConfig{});
    // The damaged file itself is gone; its bytes survive only in the copy.
    EXPECT_FALSE(std::filesystem::exists(file()));
    std::vector<std::string> copies;
    for (const auto &e : std::filesystem::directory_iterator(file().parent_path())) {
      // The hidden count of set-asides the program keeps beside the file.
      if (e.path().filename() == ".config.json.set-asides") continue;
      copies.push_back(e.path().filename().string());
      Result<std::optional<std::string>> bytes = read_whole_file(e.path());
      ASSERT_TRUE(bytes.ok() && *bytes);
      EXPECT_EQ(**bytes, damaged);
    }
    ASSERT_EQ(copies.size(), 1u);
    // rfind with position 0 is a prefix test: exactly one copy, named config.json.corrupt-
    // followed by a suffix.
    EXPECT_EQ(copies[0].rfind("config.json.corrupt-", 0), 0u) << copies[0];
  }
}

// A failure to read the store is returned as an error, unlike a damaged file, and keeps the
// backend's message.
TEST_F(BotSettingsTest, ReadFailuresAreErrors) {
  write_file("{}");
  backend_->fail_with(Unavailable("keyring locked"));
  Result<FeishuConfig> loaded = load_config(app_, *secrets_);
  ASSERT_FALSE(loaded.ok());
  EXPECT_EQ(loaded.status().message(), "keyring locked");
}

// A missing secret and a whitespace-only secret both count as not configured. Any other secret is
// returned as stored, with no trimming.
TEST_F(BotSettingsTest, SecretLookup) {
  Result<std::string> got = secret(*secrets_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "Feishu App Secret is not configured");
  backend_->put(secrets::kFeishuAppSecretAccount, " \t\n");
  got = secret(*secrets_);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.status().message(), "Feishu App Secret is not configured");
  backend_->put(secrets::kFeishuAppSecretAccount, " s3cret ");
  got = secret(*secrets_);
  ASSERT_TRUE(got.ok());
  EXPECT_EQ(*got, " s3cret ");  // as stored
}

TEST(FeishuConfigJson, ReadingRules) {
  struct Case {
    const char *text;
    const char *error;  // nullptr: reads
  };
  // Unknown members are skipped, even nested ones, and an empty array reads. A sixth array element
  // or a repeated member is an error, with the exact message pinned.
  const Case cases[] = {
      {R"({"enabled": "yes"})", "invalid type: string \"yes\", expected a boolean"},
      {R"({"pushSummary": true, "pushSummary": true})", "duplicate field `pushSummary`"},
      {R"([1])", "invalid type: integer `1`, expected a string"},
      {R"(["", "", false, true, false, null])",
       "invalid length 6, expected struct FeishuConfig with 5 elements"},
      {R"("text")", "invalid type: string \"text\", expected struct FeishuConfig"},
      {R"({"unknown": {"deep": [1, 2]}, "appId": "x"})", nullptr},
      {R"([])", nullptr},
  };
  for (const Case &c : cases) {
    Result<FeishuConfig> config = feishu_config_from_text(c.text);
    if (c.error == nullptr) {
      EXPECT_TRUE(config.ok()) << c.text << ": " << config.status().message();
    } else {
      ASSERT_FALSE(config.ok()) << c.text;
      EXPECT_EQ(config.status().message(), c.error) << c.text;
    }
  }
}

}  // namespace
}  // namespace kavro::feishu
