// store/vault_config_test.cpp
#include "store/vault_config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

#include "store/set_aside.h"
#include "testing/read_only_folder.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kavro::vault {
namespace {
namespace fs = std::filesystem;
using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;

using kavro::testing::ScopedEnv;

// Each test gets its own temporary folder with the application paths placed under it, so the
// setting file and content folders start absent; data() is the app-data folder those paths give.
class VaultTest : public ::testing::Test {
 protected:
  fs::path data() const { return tmp_.path() / "data"; }
  // Built by hand to match vault_config_path; SettingFileRoundTrip checks that the two agree.
  fs::path config_file() const { return data() / "local-vault" / "config.json"; }

  TempDir tmp_;
  // Declared after tmp_ because members are constructed in declaration order, and this initializer
  // reads tmp_.path().
  AppPaths app_ = AppPaths::under(tmp_.path());
};

// Covers both accepted shapes, an object and a two-element array, and pins the exact error texts,
// since the command answers them word for word.
TEST(VaultConfigJson, Decoding) {
  struct Case {
    const char* json;
    std::optional<VaultConfig> config;  // absent: decoding fails with `error`
    // Only compared when `config` is absent; the successful cases leave it empty.
    const char* error;
  } cases[] = {
      {R"({"enabled":true,"path":" ~/Notes "})", VaultConfig{true, " ~/Notes "}, ""},
      {R"({"enabled":false})", VaultConfig{false, std::nullopt}, ""},
      {R"({"enabled":true,"path":null,"extra":[1]})", VaultConfig{true, std::nullopt}, ""},
      {R"([true,"/V"])", VaultConfig{true, "/V"}, ""},
      {R"([false,null])", VaultConfig{false, std::nullopt}, ""},
      {R"({"path":"/V"})", std::nullopt, "missing field `enabled`"},
      {R"({"enabled":"yes"})", std::nullopt, "invalid type: string \"yes\", expected a boolean"},
      {R"({"enabled":true,"path":5})", std::nullopt,
       "invalid type: integer `5`, expected a string"},
      {R"([true])", std::nullopt, "invalid length 1, expected struct VaultConfig with 2 elements"},
      {R"([])", std::nullopt, "invalid length 0, expected struct VaultConfig with 2 elements"},
      {R"(["yes"])", std::nullopt, "invalid type: string \"yes\", expected a boolean"},
      {R"([true,"/V",3])", std::nullopt, "invalid length 3, expected fewer elements in array"},
      {R"("on")", std::nullopt, "invalid type: string \"on\", expected struct VaultConfig"},
  };
  for (const auto& c : cases) {
    Result<VaultConfig> r = vault_config_from_json(Json::parse(c.json));
    if (c.config) {
      ASSERT_TRUE(r.ok()) << c.json << ": " << r.error();
      // Compares the whole struct, so a path must come back untrimmed, with its surrounding spaces
      // intact.
      EXPECT_EQ(*r, *c.config) << c.json;
    } else {
      EXPECT_EQ(r.error(), c.error) << c.json;
    }
  }
}

TEST(VaultConfigJson, EncodingAndFileText) {
  // An absent path is written as an explicit null, not left out.
  EXPECT_EQ(vault_config_to_json(VaultConfig{}), Json::parse(R"({"enabled":false,"path":null})"));
  // Non-ASCII text stays as it is in the file, with no escapes, and the text has no final newline.
  EXPECT_EQ(vault_config_text(VaultConfig{true, "~/知识库"}),
            "{\n  \"enabled\": true,\n  \"path\": \"~/知识库\"\n}");
  EXPECT_EQ(vault_config_text(VaultConfig{}), "{\n  \"enabled\": false,\n  \"path\": null\n}");
}

TEST_F(VaultTest, SettingFileRoundTrip) {
  // With no file the default comes back, but the lookup of the path still creates the local-vault
  // folder.
  Result<VaultConfig> missing = load_vault_config(app_);
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_EQ(*missing, VaultConfig{});
  EXPECT_TRUE(fs::is_directory(config_file().parent_path()));  // created by the path lookup
  EXPECT_FALSE(fs::exists(config_file()));

  // The spaces show that saving and loading never trim; only vault_root trims.
  const VaultConfig config{true, "  /Volumes/My Vault "};
  ASSERT_TRUE(write_vault_config(app_, config).ok());
  EXPECT_EQ(read_file(config_file()),
            "{\n  \"enabled\": true,\n  \"path\": \"  /Volumes/My Vault \"\n}");
  Result<VaultConfig> loaded = load_vault_config(app_);
  ASSERT_TRUE(loaded.ok());
  EXPECT_EQ(*loaded, config);
  // A setting that decoded adds neither "damagedCopy" nor "unreadable" to the answer.
  EXPECT_EQ(*vault_config_get(app_),
            Json::parse(R"({"enabled":true,"path":"  /Volumes/My Vault "})"));
  EXPECT_EQ(*vault_config_path(app_), config_file());
}

// A setting file the program cannot have written (it always writes
// "enabled") counts as off; it is set aside, and vault_config_get names the
// copy until a setting is saved again.
TEST_F(VaultTest, UndecodableSettingCountsAsOffAndIsSetAside) {
  // Each text is one way of failing to decode: no "enabled", cut-off JSON, bytes before the
  // object, empty, a short array, a wrong type, and ill-formed UTF-8 inside a string.
  const std::string texts[] = {
      R"({"path":"/V"})", "{\"enabled\":true", "\xEF\xBB\xBF{\"enabled\":true}",      "",
      "[true]",           "{\"enabled\":1}",   "{\"enabled\":true,\"path\":\"\xFF\"}"};
  for (const std::string& text : texts) {
    SCOPED_TRACE(text);
    // Clears copies left by earlier texts; without this the check for exactly one copy below would
    // count them.
    fs::remove_all(config_file().parent_path());
    write_file(config_file(), text);
    Result<VaultConfig> r = load_vault_config(app_);
    ASSERT_TRUE(r.ok()) << r.error();
    EXPECT_EQ(*r, VaultConfig{});
    // The damaged file is moved aside, not copied, so the next load sees no file and answers the
    // default without logging again.
    EXPECT_FALSE(fs::exists(config_file()));
    const std::set<std::string> copies = store::set_aside_copies(config_file());
    ASSERT_EQ(copies.size(), 1u);
    const fs::path copy = config_file().parent_path() / *copies.begin();
    // The copy keeps the exact bytes, so nothing the user wrote is lost.
    EXPECT_EQ(read_file(copy), text);
    // Every caller goes on with the vault off, the content folders included.
    EXPECT_EQ(content_dir(app_, 0).value(), data() / "inspirations");
    EXPECT_FALSE(vault_user_dir(app_).value().has_value());
    EXPECT_EQ(*vault_config_get(app_),
              (Json{{"enabled", false}, {"path", nullptr}, {"damagedCopy", copy.string()}}));
    // Saved again: the setting is in force and the copy is no longer named.
    ASSERT_TRUE(write_vault_config(app_, {true, "/V"}).ok());
    EXPECT_EQ(*vault_config_get(app_), Json::parse(R"({"enabled":true,"path":"/V"})"));
    EXPECT_EQ(read_file(copy), text);
  }
}

// A setting that does not read in a read-only folder cannot be set aside:
// the vault is off, the file stays as it was, and vault_config_get says why
// it is unread and why it stayed (before, only the log did).
TEST_F(VaultTest, UndecodableSettingThatCannotBeSetAsideIsSaid) {
  // Each reason is a substring of the decode error, so the test does not depend on the whole
  // message.
  const struct {
    const char* name;
    std::string text;
    const char* reason;
  } kinds[] = {
      {"empty", "", "unexpected end of input"},
      {"garbage", "{\"enabled\":true", "syntax error"},
      {"wrong types", "{\"enabled\":1}", "invalid type"},
      {"ill-formed UTF-8", "{\"enabled\":true,\"path\":\"\xFF\"}", "valid UTF-8"},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.name);
    fs::remove_all(config_file().parent_path());
    write_file(config_file(), kind.text);
    // Makes the folder read-only, so the damaged file cannot be set aside.
    Result<std::unique_ptr<testing::ReadOnlyFolder>> frozen =
        testing::ReadOnlyFolder::make(config_file().parent_path());
    ASSERT_TRUE(frozen.ok()) << frozen.error();
    Result<Json> answer = vault_config_get(app_);
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ((*answer)["enabled"], false);
    // No copy was made, so none is named; "unreadable" takes its place.
    EXPECT_FALSE(answer->contains("damagedCopy"));
    ASSERT_TRUE(answer->contains("unreadable")) << answer->dump();
    const Json& unreadable = (*answer)["unreadable"];
    EXPECT_EQ(unreadable["path"], config_file().string());
    EXPECT_NE(unreadable["reason"].get<std::string>().find(kind.reason), std::string::npos)
        << answer->dump();
    // The copy failure carries the OS error text in the same "(os error N)" form the other I/O
    // failures use.
    EXPECT_NE(unreadable["copyError"].get<std::string>().find("(os error "), std::string::npos)
        << answer->dump();
    EXPECT_EQ(read_file(config_file()), kind.text);
    EXPECT_TRUE(store::set_aside_copies(config_file()).empty());
    // Every caller goes on with the vault off.
    EXPECT_EQ(content_dir(app_, 0).value(), data() / "inspirations");
    // Destroys the read-only guard; the next call can then set the file aside and name the copy,
    // which shows that nothing was remembered from the failed attempt.
    frozen->reset();
    EXPECT_TRUE(vault_config_get(app_)->contains("damagedCopy"));
  }
}

TEST_F(VaultTest, UnreadableSettingFails) {
  // A folder in place of the file is an I/O failure, not a damaged setting, so the call fails
  // instead of falling back to the default.
  fs::create_directories(config_file());
  EXPECT_EQ(load_vault_config(app_).error(), "Is a directory (os error 21)");
  EXPECT_EQ(vault_user_dir(app_).error(), "Is a directory (os error 21)");

  // With no known folders, every call that needs app data fails with the same text.
  AppPaths unknown(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(load_vault_config(unknown).error(), "unknown path");
  EXPECT_EQ(content_dir(unknown, 1).error(), "unknown path");
  EXPECT_EQ(vault_config_get(unknown).error(), "unknown path");
}

TEST(VaultRoot, ResolvesTheTypedText) {
  // HOME and USERPROFILE are set to different values, so each result shows which one was used.
  ScopedEnv home("HOME", "/Users/a");
  ScopedEnv profile("USERPROFILE", "/Users/b");
  struct Case {
    std::optional<std::string> path;
    const char* result;  // or the error
    bool ok;
  } cases[] = {
      {" ~/Notes \n", "/Users/a/Notes", true},
      {"~\\Notes", "/Users/a/Notes", true},
      {"~/", "/Users/a/", true},
      {"~", "Vault path must be absolute", false},
      {"~name/x", "Vault path must be absolute", false},
      {"relative/vault", "Vault path must be absolute", false},
      {"./Notes", "Vault path must be absolute", false},
      {"\u3000/V\u00a0", "/V", true},
      {std::nullopt, "Vault folder is not configured", false},
      {"", "Vault folder is not configured", false},
      {" \t\u2003\n", "Vault folder is not configured", false},
      {std::string("/V\0/etc", 7), "Path contains a NUL character", false},
  };
  for (const auto& c : cases) {
    // Built with the vault off: vault_root reads only the path.
    Result<fs::path> r = vault_root(VaultConfig{false, c.path});
    std::string shown = c.path.value_or("(absent)");
    if (c.ok) {
      ASSERT_TRUE(r.ok()) << shown << ": " << r.error();
      EXPECT_EQ(r->string(), c.result) << shown;
    } else {
      EXPECT_EQ(r.error(), c.result) << shown;
    }
  }
}

TEST(VaultRoot, HomeFallsBackToUserProfile) {
  const VaultConfig config{true, "  ~/Notes  "};
  {
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv profile("USERPROFILE", "/Users/b");
    EXPECT_EQ(vault_root(config)->string(), "/Users/b/Notes");
  }
  // An empty HOME, or one that is not valid UTF-8, is passed over just like an unset one.
  for (const char* unusable : {"", "/Users/\xFF"}) {
    ScopedEnv home("HOME", unusable);
    ScopedEnv profile("USERPROFILE", "/Users/b");
    EXPECT_EQ(vault_root(config)->string(), "/Users/b/Notes");
  }
  {
    ScopedEnv home("HOME", std::nullopt);
    ScopedEnv profile("USERPROFILE", std::nullopt);
    EXPECT_EQ(vault_root(config).error(), "Cannot resolve the home directory");
    // An absolute path needs no home folder, so it still resolves.
    EXPECT_EQ(vault_root(VaultConfig{true, "/abs"})->string(), "/abs");
  }
}

TEST_F(VaultTest, ContentFoldersWithTheVaultOff) {
  const char* expected[] = {"inspirations", "live-translations/recovery", "audio-edits",
                            "recordings/card", "recordings/card"};
  // Kind 7 maps like kind 3, because every kind from 3 upward means recording-card files.
  const std::uint8_t kinds[] = {0, 1, 2, 3, 7};
  for (int i = 0; i < 5; ++i) {
    Result<fs::path> dir = content_dir(app_, kinds[i]);
    ASSERT_TRUE(dir.ok()) << dir.error();
    EXPECT_EQ(*dir, data() / expected[i]) << int(kinds[i]);
    // content_dir only names the folder; callers create it.
    EXPECT_FALSE(fs::exists(*dir));
  }
  // A path typed while the vault is off changes nothing.
  ASSERT_TRUE(write_vault_config(app_, VaultConfig{false, (tmp_.path() / "V").string()}).ok());
  EXPECT_EQ(*content_dir(app_, 1), data() / "live-translations" / "recovery");
  EXPECT_EQ(*vault_user_dir(app_), tmp_.path() / "V");
}

TEST_F(VaultTest, ContentFoldersWithTheVaultOn) {
  const fs::path v = tmp_.path() / "V";
  ASSERT_TRUE(write_vault_config(app_, VaultConfig{true, v.string()}).ok());
  const char* expected[] = {"Inspirations", "Recordings", "Transcriptions", "Recordings/Card",
                            "Recordings/Card"};
  // 255, the top of the uint8 range, still maps to the card folder.
  const std::uint8_t kinds[] = {0, 1, 2, 3, 255};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(*content_dir(app_, kinds[i]), v / expected[i]) << int(kinds[i]);
  }
  EXPECT_FALSE(fs::exists(v));
  EXPECT_EQ(*vault_user_dir(app_), v);
}

TEST_F(VaultTest, UnresolvableVaultRootFallsBackToAppDataWithVaultNames) {
  // A blank path cannot be resolved, so with the vault on the content goes under app data, keeping
  // the capitalised vault names.
  ASSERT_TRUE(write_vault_config(app_, VaultConfig{true, "   "}).ok());
  EXPECT_EQ(*content_dir(app_, 1), data() / "Recordings");
  EXPECT_EQ(*content_dir(app_, 3), data() / "Recordings" / "Card");
  Result<std::optional<fs::path>> user = vault_user_dir(app_);
  ASSERT_TRUE(user.ok());
  EXPECT_FALSE(user->has_value());

  // An unresolvable "~" falls back in the same way as a blank path.
  ScopedEnv home("HOME", std::nullopt);
  ScopedEnv profile("USERPROFILE", std::nullopt);
  ASSERT_TRUE(write_vault_config(app_, VaultConfig{true, "~/Vault"}).ok());
  EXPECT_EQ(*content_dir(app_, 0), data() / "Inspirations");
}

TEST_F(VaultTest, DefaultPathIsInDocuments) {
  Result<std::string> path = vault_default_path(app_);
  ASSERT_TRUE(path.ok());
  EXPECT_EQ(*path, (tmp_.path() / "Documents").string() + "/Kavro知识库");
  // Neither Documents nor app data is created by this lookup.
  EXPECT_FALSE(fs::exists(tmp_.path() / "Documents"));
  EXPECT_FALSE(fs::exists(data()));

  AppPaths odd(std::nullopt, std::nullopt, fs::path("/home/u/Doc\xFF"));
  // The ill-formed byte comes back as the UTF-8 replacement character rather than failing the
  // call.
  EXPECT_EQ(*vault_default_path(odd), "/home/u/Doc\xEF\xBF\xBD/Kavro知识库");
  AppPaths none(std::nullopt, std::nullopt, std::nullopt);
  EXPECT_EQ(vault_default_path(none).error(), "unknown path");
}

}  // namespace
}  // namespace kavro::vault
