// framework/font_coverage_fontconfig_test.cpp
// The fontconfig realisation on private configurations with real fonts:
// Symbola covers every sign of the tray, DejaVu alone only the play and
// window signs, and an empty fonts folder none.
#include "framework/font_coverage_fontconfig.h"

#include <gtest/gtest.h>

#include <set>
#include <vector>

#include "framework/fontconfig_test_support.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kavro::framework {
namespace {

using test::kDejaVuSansFont;
using test::kSymbolaFont;

// The tray's signs: ▶ ⏸ ⏹ ▣ ▤ ⏻, the status line's 🔴 and the tooltip's ⏺.
const std::vector<char32_t> kTraySigns = {0x25B6, 0x23F8, 0x23F9,  0x25A3,
                                          0x25A4, 0x23FB, 0x1F534, 0x23FA};

TEST(FontconfigCoverage, CoversWhatTheConfiguredFontsCover) {
  KAVRO_REQUIRE_FONT_FILES(kSymbolaFont, kDejaVuSansFont);
  struct Case {
    const char* what;
    std::vector<std::filesystem::path> fonts;
    std::set<char32_t> covered;  // of the tray's signs
  };
  const std::vector<Case> cases = {
      {"Symbola",
       {kSymbolaFont},
       {0x25B6, 0x23F8, 0x23F9, 0x25A3, 0x25A4, 0x23FB, 0x1F534, 0x23FA}},
      {"DejaVu alone", {kDejaVuSansFont}, {0x25B6, 0x25A3, 0x25A4}},
      {"no font", {}, {}},
  };
  for (const Case& c : cases) {
    testing::TempDir dir;
    const testing::ScopedEnv config("FONTCONFIG_FILE",
                                    test::write_private_fontconfig(dir.path(), c.fonts).string());
    const FontconfigCoverage fonts;
    for (char32_t sign : kTraySigns) {
      EXPECT_EQ(fonts.covers(sign), c.covered.contains(sign))
          << c.what << ": U+" << std::hex << static_cast<unsigned>(sign);
      // The answer is kept: asked again, the same.
      EXPECT_EQ(fonts.covers(sign), c.covered.contains(sign)) << c.what;
    }
    // Letters are covered wherever there is a font.
    EXPECT_EQ(fonts.covers(U'K'), !c.fonts.empty()) << c.what;
  }
}

}  // namespace
}  // namespace kavro::framework
