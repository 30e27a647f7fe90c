// manifest/app_context.cpp
#include "manifest/app_context.h"

#include <stdexcept>

#include "manifest/app_config.h"

namespace kavro::manifest {

AppContext build_app_context() {
  Result<SemVer> version = parse_semver(kVersion);
  if (!version.ok()) throw std::runtime_error(version.error());
  AppContext context;
  context.product_name = kProductName;
  context.identifier = kIdentifier;
  context.version = *version;
  context.main_window = WindowDefinition{
      .label = kMainWindowLabel,
      .page = kMainWindowPage,
      .title = kMainWindowTitle,
      .width = kMainWindowWidth,
      .height = kMainWindowHeight,
      .min_width = kMainWindowMinWidth,
      .min_height = kMainWindowMinHeight,
      .resizable = kMainWindowResizable,
      .visible = kMainWindowVisible,
      .focused = kMainWindowFocused,
      .file_drop = kMainWindowFileDrop,
  };
  context.updater = UpdaterConfig{
      .endpoints = {kUpdateEndpoint},
      .public_key = kUpdatePublicKey,
      .windows_install_mode = kUpdateWindowsInstallMode,
  };
  context.assets = &EmbeddedAssets::built_in();
  return context;
}

}  // namespace kavro::manifest
