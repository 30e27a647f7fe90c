// shell/capability_wiring_test.cpp
// The program's access table as the framework applies it, through a
// headless App: every row for exactly the five windows, the refusal text,
// own commands never refused, and opening by path inside the reports and
// vault folders only.
#include "shell/capability_wiring.h"

#include <gtest/gtest.h>

#include "framework/headless_app.h"
#include "framework/headless_app_test_support.h"
#include "manifest/capability.h"
#include "store/vault_config.h"
#include "testing/temp_dir.h"

namespace kavro::shell {
namespace {

namespace fs = std::filesystem;
using framework::HeadlessApp;

class CapabilityTest : public ::testing::Test {
 protected:
  void SetUp() override {
    paths_ = AppPaths::under(temp_.path());
    framework::AppCore::Options options;
    options.paths = paths_;
    for (std::string_view label : manifest::kCapabilityWindows) {
      framework::WindowConfig config;
      config.label = std::string(label);
      options.windows.push_back(config);
    }
    options.access = command_access(paths_);
    options.plugins = {make_log_plugin()};
    // The program's own commands: every name answers with the calling window.
    options.hooks.command_handler = [](framework::App&) {
      return [](framework::Invocation inv) {
        if (framework::is_framework_command(inv.command)) return false;
        inv.reply(Json(inv.window));
        return true;
      };
    };
    app_ = std::make_unique<HeadlessApp>(std::move(options));
    ASSERT_TRUE(app_->start().ok());
    app_->run_until_idle();
  }

  Result<Json> call(const std::string& command, Json args = Json::object(),
                    const std::string& window = "main") {
    return framework::test::call(*app_, command, std::move(args), window);
  }

  kavro::testing::TempDir temp_;
  AppPaths paths_ = AppPaths::under(temp_.path());
  std::unique_ptr<HeadlessApp> app_;
};

TEST_F(CapabilityTest, EveryRowForExactlyTheFiveWindows) {
  const framework::CommandAccess access = command_access(paths_);
  EXPECT_EQ(access.command_count(), 111u);
  for (const manifest::FrameworkCommandRow& row : manifest::allowed_framework_commands()) {
    for (std::string_view label : manifest::kCapabilityWindows) {
      EXPECT_TRUE(access.allows(row.command, label)) << row.command << " " << label;
    }
    for (const char* other : {"Main", "main-2", "settings", ""}) {
      EXPECT_FALSE(access.allows(row.command, other)) << row.command << " " << other;
    }
  }
}

TEST_F(CapabilityTest, ARefusedFrameworkCommandGetsTheNotAllowedText) {
  for (const char* refused :
       {"plugin:window|show", "plugin:window|set_focus", "plugin:window|unminimize",
        "plugin:window|set_position", "plugin:process|exit", "plugin:nothing|at_all"}) {
    EXPECT_EQ(call(refused).error(), std::string("Command ") + refused + " not allowed by ACL");
  }
  // A window of another label may call nothing, listening included.
  ASSERT_TRUE(app_->create_window({.label = "main-2"}).ok());
  EXPECT_EQ(call("plugin:event|listen", {{"event", "x"}}, "main-2").error(),
            "Command plugin:event|listen not allowed by ACL");
  // Hiding and minimising are granted.
  EXPECT_EQ(*call("plugin:window|minimize"), Json(nullptr));
  EXPECT_EQ(*call("plugin:window|hide", Json::object(), "about"), Json(nullptr));
  EXPECT_FALSE(app_->window_state("about")->visible);
  EXPECT_EQ(app_->window_state("main")->visible, true);
}

TEST_F(CapabilityTest, OwnCommandsAreNeverCheckedAgainstTheTable) {
  for (std::string_view label : manifest::kCapabilityWindows) {
    Result<Json> answer = call("get_app_info", Json::object(), std::string(label));
    ASSERT_TRUE(answer.ok()) << answer.error();
    EXPECT_EQ(*answer, Json(std::string(label)));
  }
}

TEST_F(CapabilityTest, OpeningByPathOnlyInsideTheReportsAndVaultFolders) {
  const fs::path report = *paths_.app_data_dir() / "reports" / "report-1700000000";
  const fs::path vault = temp_ / "My Vault";
  const fs::path other = temp_ / "elsewhere";
  for (const fs::path& p : {report, vault / "Inspirations", other}) fs::create_directories(p);

  EXPECT_EQ(*call("plugin:opener|open_path", {{"path", report.string()}}), Json(nullptr));
  // No vault folder chosen yet.
  EXPECT_EQ(call("plugin:opener|open_path", {{"path", vault.string()}}).error(),
            "Not allowed to open path " + vault.string());
  ASSERT_TRUE(vault::write_vault_config(paths_, {true, vault.string()}).ok());
  EXPECT_EQ(*call("plugin:opener|open_path", {{"path", vault.string()}}), Json(nullptr));
  EXPECT_EQ(*call("plugin:opener|open_path", {{"path", (vault / "Inspirations").string()}}),
            Json(nullptr));
  for (const fs::path& refused : {other, temp_.path(), *paths_.app_data_dir()}) {
    EXPECT_EQ(call("plugin:opener|open_path", {{"path", refused.string()}}).error(),
              "Not allowed to open path " + refused.string());
  }
  EXPECT_EQ(openable_folders(paths_),
            (std::vector<fs::path>{*paths_.app_data_dir() / "reports", vault}));
}

TEST_F(CapabilityTest, OpeningUrlsKeepsToTheScope) {
  for (const char* url :
       {"https://kavro.com/help", "https://x.org", "http://x.org", "mailto:a@b", "tel:1"}) {
    EXPECT_EQ(*call("plugin:opener|open_url", {{"url", url}}), Json(nullptr)) << url;
  }
  EXPECT_EQ(call("plugin:opener|open_url", {{"url", "file:///etc"}}).error(),
            "Not allowed to open url file:///etc");
}

TEST_F(CapabilityTest, ThePageLogsThroughTheLogPlugin) {
  EXPECT_EQ(*call("plugin:log|log", {{"level", 3}, {"message", "page ready"}}), Json(nullptr));
  EXPECT_EQ(call("plugin:log|log", {{"level", 3}}).error(),
            "invalid args `message` for command `plugin:log|log`: expected a string");
}

}  // namespace
}  // namespace kavro::shell
