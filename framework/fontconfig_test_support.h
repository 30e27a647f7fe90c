// framework/fontconfig_test_support.h
// A private fontconfig configuration for tests: a fonts folder that holds
// links to the font files a test names, and a cache folder of its own, so
// that what counts as installed is what the test says. The font files come
// from Debian's packages (scripts/packages.txt); a missing one fails the test
// when CI=true and skips it otherwise. Test code only.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/require_tools.h"

namespace kavro::framework::test {

// fonts-symbola: covers every sign of the tray.
inline const std::filesystem::path kSymbolaFont =
    "/usr/share/fonts/truetype/ancient-scripts/Symbola_hint.ttf";
// fonts-dejavu-core: the play and window signs, none of the others.
inline const std::filesystem::path kDejaVuSansFont =
    "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Writes `dir`/fonts.conf naming `dir`/fonts (links to `fonts`) and
// `dir`/font-cache; answers the file's path.
inline std::filesystem::path write_private_fontconfig(
    const std::filesystem::path& dir, const std::vector<std::filesystem::path>& fonts) {
  namespace fs = std::filesystem;
  fs::create_directories(dir / "fonts");
  fs::create_directories(dir / "font-cache");
  for (const fs::path& font : fonts) fs::create_symlink(font, dir / "fonts" / font.filename());
  const fs::path conf = dir / "fonts.conf";
  std::ofstream(conf) << "<?xml version=\"1.0\"?>\n"
                      << "<!DOCTYPE fontconfig SYSTEM \"urn:fontconfig:fonts.dtd\">\n"
                      << "<fontconfig>\n"
                      << "  <dir>" << (dir / "fonts").string() << "</dir>\n"
                      << "  <cachedir>" << (dir / "font-cache").string() << "</cachedir>\n"
                      << "</fontconfig>\n";
  return conf;
}

}  // namespace kavro::framework::test

// In a test body or SetUp(): without one of the font files, fails when
// CI=true and skips otherwise, naming the missing file.
#define KAVRO_REQUIRE_FONT_FILES(...)                                           \
  do {                                                                          \
    for (const std::filesystem::path& kavro_font : {__VA_ARGS__}) {             \
      if (std::filesystem::exists(kavro_font)) continue;                        \
      if (::kavro::testing::running_under_ci()) {                               \
        FAIL() << kavro_font.string()                                           \
               << " is missing (install the packages in scripts/packages.txt)"; \
      }                                                                         \
      GTEST_SKIP() << kavro_font.string() << " is not installed";               \
    }                                                                           \
  } while (0)
