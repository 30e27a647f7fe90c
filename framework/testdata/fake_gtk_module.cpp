// framework/testdata/fake_gtk_module.cpp
// Stand-ins for the GTK module in the loader's tests, one flavour per build
// (framework/CMakeLists.txt): no entry points at all, the tag of another
// build, this build's tag without the factory, and a factory that fails.
// They reach no program symbol, so any test program can load them.
#include <memory>
#include <string>

#include "framework/gtk_module.h"

#define FAKE_ENTRY extern "C" __attribute__((visibility("default")))

#if defined(FAKE_OTHER_BUILD)
FAKE_ENTRY const char* kavro_gtk_module_interface() { return "kavro-gtk/0/0.0.0/0/0/0"; }
#elif defined(FAKE_THIS_BUILD)
FAKE_ENTRY const char* kavro_gtk_module_interface() {
  static const std::string tag = kavro::framework::gtk_module_interface();
  return tag.c_str();
}
#endif

#if defined(FAKE_FAILING_FACTORY)
FAKE_ENTRY void kavro_gtk_make_app(
    kavro::framework::AppCore::Options*, const kavro::framework::AssetSource*,
    kavro::Result<std::unique_ptr<kavro::framework::AppCore>>* made) {
  *made = kavro::FailedPrecondition("cannot open display");
}
#endif
