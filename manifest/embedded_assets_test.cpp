// manifest/embedded_assets_test.cpp
// The table built into the program against the front-end folder it came from.
#include "manifest/embedded_assets.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "manifest/app_context.h"
#include "testing/temp_dir.h"

namespace kavro::manifest {
namespace {

namespace fs = std::filesystem;

TEST(EmbeddedAssets, EveryFrontEndFileIsInTheTableByteForByte) {
  const fs::path root = fs::path(KAVRO_SOURCE_DIR) / "frontend";
  std::vector<std::string> expected;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_regular_file())
      expected.push_back("/" + fs::relative(entry.path(), root).generic_string());
  }
  std::sort(expected.begin(), expected.end());
  const EmbeddedAssets& assets = EmbeddedAssets::built_in();
  EXPECT_EQ(assets.keys(), expected);
  for (const std::string& key : expected) {
    std::optional<EmbeddedFile> file = assets.get(key);
    ASSERT_TRUE(file.has_value()) << key;
    EXPECT_FALSE(file->bytes.empty()) << key;
    EXPECT_EQ(file->bytes, testing::read_file(root / key.substr(1))) << key;
  }
}

TEST(EmbeddedAssets, ContentTypesFollowTheFileKind) {
  const EmbeddedAssets& assets = EmbeddedAssets::built_in();
  EXPECT_EQ(assets.get("/index.html")->mime_type, "text/html");
  EXPECT_EQ(assets.get("/app.js")->mime_type, "text/javascript");
  EXPECT_EQ(assets.get("/style.css")->mime_type, "text/css");
}

TEST(EmbeddedAssets, KeysMatchExactly) {
  const EmbeddedAssets& assets = EmbeddedAssets::built_in();
  for (const char* key : {"/INDEX.HTML", "index.html", "/index.html ", "/index", "", "/"}) {
    EXPECT_FALSE(assets.get(key).has_value()) << key;
  }
}

TEST(EmbeddedAssets, ThePageHasTheProductTitle) {
  EXPECT_NE(EmbeddedAssets::built_in().get("/index.html")->bytes.find("<title>Kavro</title>"),
            std::string::npos);
}

TEST(AppContext, MainWindowDefinition) {
  const AppContext context = build_app_context();
  EXPECT_EQ(context.identifier, "com.kavro.tolvimark");
  EXPECT_EQ(format_semver(context.version), "1.1.13");
  const WindowDefinition& main = context.main_window;
  EXPECT_EQ(main.label, "main");
  EXPECT_EQ(main.page, "index.html");
  EXPECT_EQ(main.title, "Kavro");  // names the window in task lists
  EXPECT_EQ(main.width, 690);
  EXPECT_EQ(main.height, 450);
  EXPECT_EQ(main.min_width, 560);
  EXPECT_EQ(main.min_height, 400);
  EXPECT_TRUE(main.resizable && main.visible && main.focused && main.file_drop);
  EXPECT_EQ(context.assets, &EmbeddedAssets::built_in());
}

}  // namespace
}  // namespace kavro::manifest
