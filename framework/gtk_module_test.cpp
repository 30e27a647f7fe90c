// framework/gtk_module_test.cpp
// Loading the GTK module: whatever is not a window module of this build is
// refused with a message naming the module and the reason, before any App is
// made; a factory's own failure reaches the caller unchanged; without a loaded
// module there is no clipboard image.
#include "framework/gtk_module.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "framework/clipboard_image.h"
#include "testing/temp_dir.h"

namespace kavro::framework {
namespace {

namespace fs = std::filesystem;

class NoAssets : public AssetSource {
 public:
  std::optional<Asset> get(std::string_view) const override { return std::nullopt; }
};

fs::path fake_module(const std::string& name) {
  return fs::path(KAVRO_FAKE_GTK_MODULE_DIR) / ("fake_gtk_" + name + ".so");
}

TEST(GtkModule, WhatIsNotAWindowModuleOfThisBuildIsRefused) {
  testing::TempDir dir;
  const fs::path text = dir / "kavro_gtk.so";
  std::ofstream(text) << std::string(256, 'x');
  struct Case {
    std::string what;
    fs::path module;
    std::string reason;  // a part of the message after the module's path
  };
  const std::vector<Case> cases = {
      {"missing", dir / "absent" / "kavro_gtk.so", "No such file or directory"},
      {"not a shared object", text, "invalid ELF header"},
      {"no entry points", fake_module("no_entries"),
       "not a window module (no kavro_gtk_module_interface)"},
      {"of another build", fake_module("other_build"),
       "built for kavro-gtk/0/0.0.0/0/0/0, this program is " + gtk_module_interface()},
      {"without the factory", fake_module("no_factory"),
       "not a window module (no kavro_gtk_make_app)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    NoAssets assets;
    Result<std::unique_ptr<AppCore>> made = load_gtk_app(c.module, AppCore::Options{}, assets);
    ASSERT_FALSE(made.ok());
    EXPECT_EQ(made.status().code(), StatusCode::kFailedPrecondition);
    const std::string prefix = "cannot load the window module " + c.module.string() + ": ";
    EXPECT_EQ(made.status().message().substr(0, prefix.size()), prefix) << made.status().message();
    EXPECT_NE(made.status().message().find(c.reason), std::string::npos) << made.status().message();
  }
}

TEST(GtkModule, TheFactorysOwnFailureReachesTheCaller) {
  NoAssets assets;
  Result<std::unique_ptr<AppCore>> made =
      load_gtk_app(fake_module("failing_factory"), AppCore::Options{}, assets);
  ASSERT_FALSE(made.ok());
  EXPECT_EQ(made.status(), FailedPrecondition("cannot open display"));
}

TEST(GtkModule, TheModuleIsLookedForBesideTheProgram) {
  Result<fs::path> path = gtk_module_path();
  ASSERT_TRUE(path.ok()) << path.status().message();
  EXPECT_EQ(*path, fs::read_symlink("/proc/self/exe").parent_path() / "kavro_gtk.so");
}

TEST(GtkModule, WithoutALoadedModuleThereIsNoClipboardImage) {
  Result<std::string> png = read_clipboard_png();
  ASSERT_FALSE(png.ok());
  EXPECT_EQ(png.status().message(), kNoClipboardImageMessage);
}

}  // namespace
}  // namespace kavro::framework
