// manifest/embedded_assets_test.cpp
// The table built into the program against the front-end folder it came from.
#include "manifest/embedded_assets.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "base/encoding.h"
#include "base/hashing.h"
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

// The hash sources made at build time match the scripts the table holds,
// whatever was edited since: one per .js entry, and one per inline script of
// the page.
TEST(EmbeddedAssets, ScriptHashesMatchTheScripts) {
  const EmbeddedAssets& assets = EmbeddedAssets::built_in();
  const auto source = [](std::string_view text) {
    return "'sha256-" + base64_encode(sha256(text)) + "'";
  };
  std::vector<std::string> expected;
  for (const std::string& key : assets.keys()) {
    if (key.size() > 3 && key.compare(key.size() - 3, 3, ".js") == 0) {
      expected.push_back(source(assets.get(key)->bytes));
    }
  }
  ASSERT_GT(expected.size(), 1u);
  EXPECT_EQ(assets.script_hashes(), expected);
  for (const std::string& hash : assets.script_hashes()) EXPECT_EQ(hash.size(), 53u) << hash;

  const std::string page = assets.get("/index.html")->bytes;
  std::vector<std::string> inline_expected;
  for (size_t at = page.find("<script>"); at != std::string::npos;
       at = page.find("<script>", at + 1)) {
    const size_t start = at + 8;
    inline_expected.push_back(source(page.substr(start, page.find("</script>", start) - start)));
  }
  ASSERT_EQ(inline_expected.size(), 2u);
  EXPECT_EQ(assets.inline_script_hashes(), inline_expected);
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
