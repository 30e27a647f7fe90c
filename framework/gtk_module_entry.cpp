// framework/gtk_module_entry.cpp
// The entry points of the GTK module (kavro_gtk.so), the only symbols it
// exports (the module is built with hidden visibility): its interface tag,
// making the GTK App, and reading the clipboard. The program calls them on its
// main thread (framework/gtk_module_loader.cpp).
#include <memory>
#include <string>
#include <type_traits>
#include <utility>

#include "framework/gtk_internal.h"
#include "framework/gtk_module.h"

#define KAVRO_GTK_ENTRY extern "C" __attribute__((visibility("default")))

using kavro::Result;
using kavro::framework::AppCore;
using kavro::framework::AssetSource;

KAVRO_GTK_ENTRY const char* kavro_gtk_module_interface() {
  static const std::string tag = kavro::framework::gtk_module_interface();
  return tag.c_str();
}

KAVRO_GTK_ENTRY void kavro_gtk_make_app(AppCore::Options* options, const AssetSource* assets,
                                        Result<std::unique_ptr<AppCore>>* made) {
  *made = kavro::framework::GtkApp::make(std::move(*options), *assets);
}

KAVRO_GTK_ENTRY void kavro_gtk_read_clipboard_png(Result<std::string>* png) {
  *png = kavro::framework::read_gtk_clipboard_png();
}

// The program calls these through the pointer types it declares.
static_assert(
    std::is_same_v<decltype(&kavro_gtk_module_interface), kavro::framework::GtkModuleInterfaceFn>);
static_assert(std::is_same_v<decltype(&kavro_gtk_make_app), kavro::framework::GtkModuleMakeAppFn>);
static_assert(std::is_same_v<decltype(&kavro_gtk_read_clipboard_png),
                             kavro::framework::GtkModuleClipboardFn>);
