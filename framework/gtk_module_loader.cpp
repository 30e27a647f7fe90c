// framework/gtk_module_loader.cpp
// The program's side of the GTK module: finding it beside the program,
// loading it with every symbol bound at once (a module that does not fit this
// program is refused before any of its code runs as an App), and the clipboard,
// which only a loaded module can read. A loaded module is never unloaded: its
// App, windows and callbacks live until the process ends.
#include <dlfcn.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "base/app_paths.h"
#include "framework/clipboard_image.h"
#include "framework/gtk_app.h"
#include "framework/gtk_module.h"

namespace kavro::framework {
namespace {

namespace fs = std::filesystem;

std::string dl_reason() {
  const char* reason = dlerror();
  return reason != nullptr ? reason : "unknown reason";
}

}  // namespace

Result<fs::path> gtk_module_path() {
  // The program's own file, never a path taken from the environment: the
  // module runs with all of the program's rights.
  std::string exe(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", exe.data(), exe.size());
  if (n <= 0 || static_cast<size_t>(n) >= exe.size()) {
    return Error(std::string("cannot find the program's folder: ") +
                 (n < 0 ? std::strerror(errno) : "path too long"));
  }
  exe.resize(static_cast<size_t>(n));
  return private_files_dir(fs::path(exe)) / kGtkModuleFile;
}

Result<std::unique_ptr<AppCore>> load_gtk_app(const fs::path& module, AppCore::Options options,
                                              const AssetSource& assets) {
  const std::string refused = "cannot load the window module " + module.string() + ": ";
  // RTLD_NOW: a module missing one of the program's symbols fails here,
  // not at its first call.
  void* handle = ::dlopen(module.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return FailedPrecondition(refused + dl_reason());
  auto refuse = [&](const std::string& reason) -> Status {
    ::dlclose(handle);
    return FailedPrecondition(refused + reason);
  };
  auto lacks = [&](const char* entry) -> Status {
    std::string reason = "not a window module (no ";
    reason += entry;
    reason += ")";
    return refuse(reason);
  };
  auto interface =
      reinterpret_cast<GtkModuleInterfaceFn>(::dlsym(handle, kGtkModuleInterfaceEntry));
  if (interface == nullptr) return lacks(kGtkModuleInterfaceEntry);
  const std::string expected = gtk_module_interface();
  const char* found = interface();
  if (found == nullptr || expected != found) {
    std::string reason = "built for ";
    reason += found != nullptr ? found : "(none)";
    reason += ", this program is ";
    reason += expected;
    return refuse(reason);
  }
  auto make = reinterpret_cast<GtkModuleMakeAppFn>(::dlsym(handle, kGtkModuleMakeAppEntry));
  if (make == nullptr) return lacks(kGtkModuleMakeAppEntry);
  Result<std::unique_ptr<AppCore>> made = Error(refused + "the module made no App");
  make(&options, &assets, &made);
  // Kept loaded even when the App could not be made: GTK may have started.
  return made;
}

Result<std::unique_ptr<AppCore>> make_gtk_app(AppCore::Options options, const AssetSource& assets) {
  Result<fs::path> module = gtk_module_path();
  if (!module.ok()) return module.status();
  return load_gtk_app(*module, std::move(options), assets);
}

Result<std::string> read_clipboard_png() {
  // Only a run with windows has loaded the module (RTLD_NOLOAD loads
  // nothing), and only then is there a display with a clipboard.
  Result<fs::path> module = gtk_module_path();
  if (!module.ok()) return FailedPrecondition(kNoClipboardImageMessage);
  void* handle = ::dlopen(module->c_str(), RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  if (handle == nullptr) return FailedPrecondition(kNoClipboardImageMessage);
  Result<std::string> png = FailedPrecondition(kNoClipboardImageMessage);
  if (auto read = reinterpret_cast<GtkModuleClipboardFn>(::dlsym(handle, kGtkModuleClipboardEntry)))
    read(&png);
  ::dlclose(handle);  // the reference taken here; the App's load stays
  return png;
}

}  // namespace kavro::framework
