// framework/command_access_test.cpp
// The access table, its scopes, and the framework's own commands as a page
// reaches them through a headless App.
#include "framework/command_access.h"

#include <gtest/gtest.h>

#include "framework/core_commands.h"
#include "framework/headless_app.h"
#include "framework/headless_app_test_support.h"
#include "testing/temp_dir.h"

namespace kavro::framework {
namespace {

namespace fs = std::filesystem;
using kavro::testing::TempDir;

TEST(ScopePattern, StarIsAnyRunOfCharacters) {
  const struct {
    const char* pattern;
    const char* text;
    bool matches;
  } cases[] = {
      {"https://*", "https://kavro.com/a/b?c=d", true},
      {"https://*", "http://kavro.com/", false},
      {"https://kavro.com/*", "https://kavro.com/", true},
      {"https://kavro.com/*", "https://kavro.com", false},
      {"https://kavro.com/*", "https://kavro.com.evil.org/", false},
      {"mailto:*", "mailto:", true},
      {"*", "", true},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"tel:*", "TEL:123", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scope_pattern_matches(c.pattern, c.text), c.matches) << c.pattern << " " << c.text;
  }
}

TEST(CommandAccess, GrantsAreExactPerCommandAndWindow) {
  CommandAccess access({{"plugin:window|close", {"main", "about"}}, {"plugin:log|log", {"main"}}},
                       {});
  EXPECT_TRUE(access.allows("plugin:window|close", "about"));
  EXPECT_TRUE(access.allows("plugin:log|log", "main"));
  EXPECT_FALSE(access.allows("plugin:log|log", "about"));
  EXPECT_FALSE(access.allows("plugin:window|close", "Main"));
  EXPECT_FALSE(access.allows("plugin:window|close", "main2"));
  EXPECT_FALSE(access.allows("plugin:window|Close", "main"));
  EXPECT_EQ(access.command_count(), 2u);
  EXPECT_FALSE(CommandAccess().allows("plugin:window|close", "main"));
  EXPECT_EQ(CommandAccess::refusal("plugin:window|show").message(),
            "Command plugin:window|show not allowed by ACL");
}

TEST(CommandAccess, PathsOnlyInsideTheOpenableFolders) {
  TempDir temp;
  fs::create_directories(temp / "reports" / "report-1");
  fs::create_directories(temp / "vault" / "notes");
  fs::create_directories(temp / "reports-old");
  fs::create_directories(temp / "elsewhere");
  fs::create_directory_symlink(temp / "elsewhere", temp / "reports" / "escape");
  CommandAccess access({}, {}, [&] {
    return std::vector<fs::path>{temp / "reports", temp / "vault", "relative/ignored"};
  });
  EXPECT_TRUE(access.path_allowed(temp / "reports"));
  EXPECT_TRUE(access.path_allowed(temp / "reports" / "report-1"));
  EXPECT_TRUE(access.path_allowed(temp / "vault" / "notes"));
  EXPECT_FALSE(access.path_allowed(temp / "reports-old"));
  EXPECT_FALSE(access.path_allowed(temp / "reports" / ".." / "elsewhere"));
  EXPECT_FALSE(access.path_allowed(temp / "reports" / "escape"));  // a link leading out
  EXPECT_FALSE(access.path_allowed(temp / "reports" / "missing"));
  EXPECT_FALSE(access.path_allowed("reports/report-1"));
  EXPECT_FALSE(CommandAccess().path_allowed(temp / "reports"));
}

// A headless App whose access table grants `commands` to "main".
class CoreCommandsTest : public ::testing::Test {
 protected:
  void start(std::vector<std::string> commands, std::vector<std::string> url_scope = {},
             CommandAccess::FolderProvider folders = nullptr) {
    AppCore::Options options;
    WindowConfig main;
    main.label = "main";
    WindowConfig about;
    about.label = "about";
    about.title = "About";
    options.windows = {main, about};
    std::vector<CommandGrant> grants;
    for (auto& c : commands) grants.push_back({c, {"main", "about"}});
    options.access = CommandAccess(grants, std::move(url_scope), std::move(folders));
    app_ = std::make_unique<HeadlessApp>(std::move(options));
    ASSERT_TRUE(app_->start().ok());
    app_->run_until_idle();
  }

  Result<Json> call(const std::string& command, Json args = Json::object(),
                    const std::string& window = "main") {
    return test::call(*app_, command, std::move(args), window);
  }

  std::vector<Json> ops(const std::string& op) {
    std::vector<Json> out;
    for (const Json& e : app_->journal()) {
      if (e.value("op", "") == op) out.push_back(e);
    }
    return out;
  }

  std::unique_ptr<HeadlessApp> app_;
};

TEST_F(CoreCommandsTest, RefusedBeforeAnythingRuns) {
  start({"plugin:window|hide", "plugin:menu|new"});
  EXPECT_EQ(call("plugin:window|close").error(), "Command plugin:window|close not allowed by ACL");
  EXPECT_EQ(call("plugin:window|hide", Json::object(), "settings").error(),
            "Command plugin:window|hide not allowed by ACL");
  EXPECT_TRUE(app_->window_state("main")->visible);
  EXPECT_EQ(*call("plugin:window|hide"), Json(nullptr));
  EXPECT_FALSE(app_->window_state("main")->visible);
  // Granted but served by nothing in this build.
  EXPECT_EQ(call("plugin:menu|new").error(), "plugin:menu|new: not available in this build");
}

TEST_F(CoreCommandsTest, WindowOperations) {
  start({"plugin:window|set_title", "plugin:window|title", "plugin:window|toggle_maximize",
         "plugin:window|is_maximized", "plugin:window|inner_size", "plugin:window|get_all_windows",
         "plugin:window|minimize"});
  EXPECT_EQ(*call("plugin:window|set_title", {{"value", "Über Kavro"}}, "about"), Json(nullptr));
  EXPECT_EQ(*call("plugin:window|title", Json::object(), "about"), Json("Über Kavro"));
  EXPECT_EQ(*call("plugin:window|title"), Json(" "));
  EXPECT_EQ(call("plugin:window|set_title").error(),
            "invalid args `value` for command `plugin:window|set_title`: missing required key "
            "value");
  EXPECT_EQ(*call("plugin:window|toggle_maximize"), Json(nullptr));
  EXPECT_EQ(*call("plugin:window|is_maximized"), Json(true));
  EXPECT_EQ(*call("plugin:window|inner_size"), Json({{"width", 800}, {"height", 600}}));
  EXPECT_EQ(*call("plugin:window|get_all_windows"), Json({"main", "about"}));
  EXPECT_EQ(*call("plugin:window|minimize", {{"label", "about"}}), Json(nullptr));
  EXPECT_TRUE(app_->window_state("about")->minimized);
  EXPECT_FALSE(app_->window_state("main")->minimized);
}

TEST_F(CoreCommandsTest, OpenerKeepsToItsScopes) {
  TempDir temp;
  fs::create_directories(temp / "reports" / "report-7");
  fs::create_directories(temp / "private");
  kavro::testing::write_file(temp / "private" / "saved file.pdf", "x");
  start({"plugin:opener|open_url", "plugin:opener|open_path", "plugin:opener|reveal_item_in_dir"},
        {"mailto:*", "tel:*", "http://*", "https://*"},
        [&] { return std::vector<fs::path>{temp / "reports"}; });
  for (const char* url : {"mailto:a@b.c", "tel:+4930123", "http://x.org/", "https://kavro.com/a"}) {
    EXPECT_EQ(*call("plugin:opener|open_url", {{"url", url}}), Json(nullptr)) << url;
  }
  for (const char* url : {"file:///etc/passwd", "ftp://x.org/", "javascript:alert(1)"}) {
    EXPECT_EQ(call("plugin:opener|open_url", {{"url", url}}).error(),
              std::string("Not allowed to open url ") + url);
  }
  EXPECT_EQ(
      call("plugin:opener|open_url", {{"url", "https://x.org/"}, {"with", "firefox"}}).error(),
      "Not allowed to open url https://x.org/");

  const std::string report = (temp / "reports" / "report-7").string();
  EXPECT_EQ(*call("plugin:opener|open_path", {{"path", report}}), Json(nullptr));
  const std::string outside = (temp / "private").string();
  EXPECT_EQ(call("plugin:opener|open_path", {{"path", outside}}).error(),
            "Not allowed to open path " + outside);
  const std::string sneaky = (temp / "reports" / ".." / "private").string();
  EXPECT_EQ(call("plugin:opener|open_path", {{"path", sneaky}}).error(),
            "Not allowed to open path " + sneaky);

  // Revealing opens the file's folder.
  EXPECT_EQ(*call("plugin:opener|reveal_item_in_dir",
                  {{"path", (temp / "private" / "saved file.pdf").string()}}),
            Json(nullptr));

  std::vector<std::string> opened;
  for (const Json& e : ops("open_url")) opened.push_back(e["url"]);
  EXPECT_EQ(opened, (std::vector<std::string>{"mailto:a@b.c", "tel:+4930123", "http://x.org/",
                                              "https://kavro.com/a", file_url(report),
                                              file_url((temp / "private").string())}));
  EXPECT_EQ(file_url("/tmp/a b/ü"), "file:///tmp/a%20b/%C3%BC");
}

TEST_F(CoreCommandsTest, DialogsEventsAndRestart) {
  start({"plugin:dialog|save", "plugin:dialog|open", "plugin:dialog|message",
         "plugin:event|emit_to", "plugin:event|listen", "plugin:process|restart"});
  app_->queue_dialog_answer("/home/u/a.pdf");
  EXPECT_EQ(
      *call("plugin:dialog|save", {{"options", {{"defaultPath", "a.pdf"}, {"title", "Save"}}}}),
      Json("/home/u/a.pdf"));
  EXPECT_EQ(*call("plugin:dialog|open", {{"options", {{"directory", true}}}}), Json(nullptr));
  app_->queue_dialog_answer("/x.wav");
  EXPECT_EQ(*call("plugin:dialog|open", {{"options", {{"multiple", true}}}}), Json({"/x.wav"}));
  EXPECT_EQ(*call("plugin:dialog|message", {{"message", "Saved"}}), Json(true));
  std::vector<std::string> kinds;
  for (const Json& e : ops("dialog")) kinds.push_back(e["kind"]);
  EXPECT_EQ(kinds, (std::vector<std::string>{"save_file", "open_folder", "open_file", "message"}));
  EXPECT_EQ(ops("dialog")[0]["default_path"], "a.pdf");

  EXPECT_EQ(*call("plugin:event|listen", {{"event", "x"}}), Json(nullptr));
  EXPECT_EQ(
      *call("plugin:event|emit_to", {{"target", {{"kind", "WebviewWindow"}, {"label", "about"}}},
                                     {"event", "theme"},
                                     {"payload", "dark"}}),
      Json(nullptr));
  ASSERT_EQ(app_->journal_of("about").back()["event"], "theme");

  EXPECT_EQ(*call("plugin:process|restart"), Json(nullptr));
  EXPECT_TRUE(app_->restart_requested());
}

}  // namespace
}  // namespace kavro::framework
