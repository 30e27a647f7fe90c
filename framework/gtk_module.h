// framework/gtk_module.h
// The GTK + WebKitGTK realisation is a loadable module of its own,
// "kavro_gtk.so" beside the program, loaded only when the program runs with
// windows: a headless run never maps GTK or WebKit. Program and module meet at
// three C entry points; an interface tag keeps a module of another build out.
// Loading happens on the main thread; a loaded module stays for the process.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "base/status.h"
#include "framework/app_core.h"
#include "framework/asset_source.h"
#include "framework/window_config.h"
#include "manifest/app_config.h"

namespace kavro::framework {

inline constexpr char kGtkModuleFile[] = "kavro_gtk.so";

// The entry points. Results travel through out-parameters, so the C linkage
// carries only pointers.
inline constexpr char kGtkModuleInterfaceEntry[] = "kavro_gtk_module_interface";
inline constexpr char kGtkModuleMakeAppEntry[] = "kavro_gtk_make_app";
inline constexpr char kGtkModuleClipboardEntry[] = "kavro_gtk_read_clipboard_png";
extern "C" {
using GtkModuleInterfaceFn = const char* (*)();
using GtkModuleMakeAppFn = void (*)(AppCore::Options* options, const AssetSource* assets,
                                    Result<std::unique_ptr<AppCore>>* made);
using GtkModuleClipboardFn = void (*)(Result<std::string>* png);
}

// What program and module must agree on: the release, the interface number
// and the sizes of the types that cross. Raise the number when AppCore, its
// options or an entry point change in a way the sizes do not show.
inline std::string gtk_module_interface() {
  constexpr int kInterface = 1;
  return "kavro-gtk/" + std::to_string(kInterface) + "/" + manifest::kVersion + "/" +
         std::to_string(sizeof(AppCore)) + "/" + std::to_string(sizeof(AppCore::Options)) + "/" +
         std::to_string(sizeof(WindowConfig));
}

// The module in the running program's private folder (private_files_dir() of
// /proc/self/exe: beside it in the build tree).
Result<std::filesystem::path> gtk_module_path();

// Loads the module at `module` and makes the GTK App through it. Fails with
// "cannot load the window module <path>: <reason>" when it cannot be loaded or
// is not a window module of this build; otherwise with the App's own failure
// ("cannot open display"). `assets` must outlive the App.
Result<std::unique_ptr<AppCore>> load_gtk_app(const std::filesystem::path& module,
                                              AppCore::Options options, const AssetSource& assets);

}  // namespace kavro::framework
