// shell/commands_store_test.cpp
#include "shell/commands_store.h"

#include <gtest/gtest.h>

#include "shell/dispatcher_test_fixture.h"
#include "store/vault_config.h"

namespace kavro::shell {
namespace {

class StoreCommandsTest : public DispatcherTest {
 protected:
  StoreCommandsTest() { EXPECT_TRUE(install_store_bodies(table_).ok()); }
};

TEST_F(StoreCommandsTest, VaultConfigGetAnswersTheDefaultThenTheSavedSetting) {
  Result<Json> fresh = call("vault_config_get", Json::object());
  ASSERT_TRUE(fresh.ok()) << fresh.error();
  EXPECT_EQ(*fresh, Json::parse(R"({"enabled":false,"path":null})"));

  ASSERT_TRUE(vault::write_vault_config(app_.paths(), {true, "~/Notes"}).ok());
  Result<Json> saved = call("vault_config_get", Json::object());
  ASSERT_TRUE(saved.ok()) << saved.error();
  EXPECT_EQ(*saved, Json::parse(R"({"enabled":true,"path":"~/Notes"})"));
}

TEST_F(StoreCommandsTest, VaultDefaultPathIsInDocuments) {
  Result<Json> path = call("vault_default_path", Json::object());
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, (temp_.path() / "Documents" / "Kavro知识库").string());
}

}  // namespace
}  // namespace kavro::shell
