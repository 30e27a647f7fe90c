// framework/font_coverage.h
// Whether an installed font draws a character. A caller that puts a sign into
// text the desktop draws (the tray's labels and tooltip) asks first: a sign
// that no font covers is drawn as an empty box.
//
//   FontconfigCoverage fonts;            // framework/font_coverage_fontconfig.h
//   if (fonts.covers(U'\u23F8')) ...     // ⏸
//
// Realisations: FontconfigCoverage (the desktop's fonts as fontconfig lists
// them) and FakeFontCoverage (framework/font_coverage_fake.h, for tests),
// chosen once by start-up. Threading: covers() may be called from any thread.
#pragma once

namespace kavro::framework {

class FontCoverage {
 public:
  virtual ~FontCoverage() = default;
  // True when some installed font has a glyph for `code_point`.
  virtual bool covers(char32_t code_point) const = 0;
};

}  // namespace kavro::framework
