// framework/font_coverage_fontconfig.h
// FontCoverage over fontconfig: a character is covered when fontconfig lists
// a font whose character set holds it, as `fc-list ':charset=23f8'` does. The
// configuration is the one the desktop's programs read (FONTCONFIG_FILE when
// set), loaded at the first question and kept, with its fonts, for the
// object's life; answers are kept too. When fontconfig cannot load it, one
// warning is logged and nothing counts as covered.
// Threading: any thread; the answers are guarded by one mutex.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "framework/font_coverage.h"

namespace kavro::framework {

class FontconfigCoverage final : public FontCoverage {
 public:
  FontconfigCoverage();
  ~FontconfigCoverage() override;
  FontconfigCoverage(const FontconfigCoverage&) = delete;
  FontconfigCoverage& operator=(const FontconfigCoverage&) = delete;

  bool covers(char32_t code_point) const override;

 private:
  struct Config;
  mutable std::mutex mu_;                   // guards config_, loaded_ and answers_
  mutable std::unique_ptr<Config> config_;  // null until loaded, and when loading failed
  mutable bool loaded_ = false;
  mutable std::map<char32_t, bool> answers_;
};

}  // namespace kavro::framework
