// shell/desktop_app.cpp
#include "shell/desktop_app.h"

#include "framework/gtk_app.h"
#include "framework/headless_app.h"
#include "manifest/app_config.h"
#include "shell/app_info.h"
#include "shell/capability_wiring.h"
#include "shell/main_window.h"
#include "shell/tray_icon.h"

namespace kavro::shell {
namespace {

// The embedded front-end as the framework's asset source.
class EmbeddedAssetSource : public framework::AssetSource {
 public:
  // Keeps only a reference to the assets, so they must outlive this source; make_desktop_app
  // satisfies that by keeping its source for the whole process.
  explicit EmbeddedAssetSource(const manifest::EmbeddedAssets& assets) : assets_(assets) {}
  // Looks the key up in the embedded assets and hands the file's bytes and MIME type to the
  // framework; an unknown key yields no asset.
  std::optional<framework::Asset> get(std::string_view key) const override {
    std::optional<manifest::EmbeddedFile> file = assets_.get(key);
    if (!file) return std::nullopt;
    // Moves from the lookup's local result, not from the embedded store itself.
    return framework::Asset{std::move(file->bytes), std::move(file->mime_type)};
  }

 private:
  const manifest::EmbeddedAssets& assets_;
};

}  // namespace

// Copies the definition field by field; the window's position is left unset.
framework::WindowConfig window_config(const manifest::WindowDefinition& d) {
  framework::WindowConfig config;
  config.label = d.label;
  config.page = d.page;
  config.title = d.title;
  config.width = d.width;
  config.height = d.height;
  config.min_width = d.min_width;
  config.min_height = d.min_height;
  config.resizable = d.resizable;
  config.visible = d.visible;
  config.focused = d.focused;
  config.file_drop = d.file_drop;
  // No position: the window manager places the window.
  return config;
}

// Fills the options both realisations share, then picks one: headless returns a HeadlessApp at
// once, otherwise the GTK app serves the embedded page.
Result<std::unique_ptr<framework::AppCore>> make_desktop_app(bool headless, bool automation,
                                                             const manifest::AppContext& context,
                                                             framework::AppHooks hooks,
                                                             AppPaths paths, const Clock& clock) {
  framework::AppCore::Options options;
  options.clock = &clock;
  options.paths = std::move(paths);
  options.hooks = std::move(hooks);
  options.windows.push_back(window_config(context.main_window));
  // Reads options.paths rather than paths, because paths was moved into the options above.
  options.access = command_access(options.paths);
  options.plugins = program_plugins(context);
  options.window_icon = default_window_icon();
  options.program_name = manifest::kPackageName;  // the desktop entry's StartupWMClass
  options.automation = automation;
  if (headless)
    return std::unique_ptr<framework::AppCore>(new framework::HeadlessApp(std::move(options)));
  // Made on the first windowed call and never freed, so the GTK app's reference stays valid; later
  // calls reuse the first context's assets.
  static const EmbeddedAssetSource* source =
      new EmbeddedAssetSource(*context.assets);  // lives with the process
  return framework::make_gtk_app(std::move(options), *source);
}

}  // namespace kavro::shell
