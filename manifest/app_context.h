// manifest/app_context.h
// The application context that start-up builds once, on a thread of its own,
// from the configuration fixed at build time: identity, the parsed version,
// the main window's definition, the updater's settings and the embedded
// front-end (the capability is manifest/capability.h). Immutable after it
// is built; any thread may read it.
#pragma once

#include <string>
#include <vector>

#include "manifest/embedded_assets.h"
#include "manifest/semver.h"

namespace kavro::manifest {

struct WindowDefinition {
  std::string label;
  std::string page;
  std::string title;
  int width = 0;
  int height = 0;
  int min_width = 0;
  int min_height = 0;
  bool resizable = true;
  bool visible = true;
  bool focused = true;
  bool file_drop = true;
};

// The updater plug-in's section of the configuration.
struct UpdaterConfig {
  std::vector<std::string> endpoints;  // one URL
  std::string public_key;              // base64 of a minisign public-key file
  std::string windows_install_mode;    // no effect on this platform
};

struct AppContext {
  std::string product_name;
  std::string identifier;
  SemVer version;
  WindowDefinition main_window;
  UpdaterConfig updater;
  const EmbeddedAssets* assets = nullptr;
};

// Builds the context. Throws std::runtime_error when a fixed text of the
// configuration does not parse, which only a broken build can reach.
AppContext build_app_context();

}  // namespace kavro::manifest
