// shell/font_coverage.h
// Whether an installed font draws a character. The tray asks before it puts
// a sign into a label or its tooltip: a sign that no font covers is drawn as
// an empty box, so it is left out there.
//
//   FontconfigCoverage fonts;            // shell/font_coverage_fontconfig.h
//   if (fonts.covers(U'\u23F8')) ...     // ⏸
//
// Realisations: FontconfigCoverage (the desktop's fonts as fontconfig lists
// them) and FakeFontCoverage (shell/font_coverage_fake.h, for tests), chosen
// once by start-up. Threading: covers() may be called from any thread.
#pragma once

namespace kavro::shell {

class FontCoverage {
 public:
  virtual ~FontCoverage() = default;
  // True when some installed font has a glyph for `code_point`.
  virtual bool covers(char32_t code_point) const = 0;
};

}  // namespace kavro::shell
