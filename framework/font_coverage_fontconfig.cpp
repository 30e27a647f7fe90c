// framework/font_coverage_fontconfig.cpp
#include "framework/font_coverage_fontconfig.h"

#include <fontconfig/fontconfig.h>

#include "base/log.h"

namespace kavro::framework {
namespace {

template <typename T, void (*Destroy)(T*)>
struct Deleter {
  void operator()(T* p) const {
    if (p != nullptr) Destroy(p);
  }
};
using PatternPtr = std::unique_ptr<FcPattern, Deleter<FcPattern, FcPatternDestroy>>;
using CharSetPtr = std::unique_ptr<FcCharSet, Deleter<FcCharSet, FcCharSetDestroy>>;
using ObjectSetPtr = std::unique_ptr<FcObjectSet, Deleter<FcObjectSet, FcObjectSetDestroy>>;
using FontSetPtr = std::unique_ptr<FcFontSet, Deleter<FcFontSet, FcFontSetDestroy>>;

}  // namespace

struct FontconfigCoverage::Config {
  std::unique_ptr<FcConfig, Deleter<FcConfig, FcConfigDestroy>> handle;
};

FontconfigCoverage::FontconfigCoverage() = default;
FontconfigCoverage::~FontconfigCoverage() = default;

bool FontconfigCoverage::covers(char32_t code_point) const {
  std::lock_guard<std::mutex> hold(mu_);
  if (auto known = answers_.find(code_point); known != answers_.end()) return known->second;
  if (!loaded_) {
    loaded_ = true;
    // A configuration of our own rather than the process's current one: it
    // reads the same files, and the answers cannot change under us.
    if (FcConfig* config = FcInitLoadConfigAndFonts()) {
      config_ = std::make_unique<Config>();
      config_->handle.reset(config);
    } else {
      logging::log_warn(logging::kRootTarget,
                        "Fontconfig could not load its configuration: no font counts as "
                        "covering the tray's signs");
    }
  }
  if (config_ == nullptr) return false;
  CharSetPtr wanted(FcCharSetCreate());
  PatternPtr pattern(FcPatternCreate());
  ObjectSetPtr fields(FcObjectSetBuild(FC_FAMILY, nullptr));
  bool covered = false;
  if (wanted && pattern && fields && FcCharSetAddChar(wanted.get(), code_point) &&
      FcPatternAddCharSet(pattern.get(), FC_CHARSET, wanted.get())) {
    FontSetPtr fonts(FcFontList(config_->handle.get(), pattern.get(), fields.get()));
    covered = fonts != nullptr && fonts->nfont > 0;
  }
  answers_[code_point] = covered;
  return covered;
}

}  // namespace kavro::framework
