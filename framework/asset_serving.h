// framework/asset_serving.h
// The app scheme's serving rules: a request path becomes a key, with the
// single-page fallback to "/index.html" for every path that is not a file.
// Pure functions; safe from any thread.
//
//   auto asset = serve_asset(table, "/assets/app.js");   // or index.html
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "framework/asset_source.h"

namespace kavro::framework {

// Percent-decodes `raw`; byte sequences that are not valid UTF-8 become U+FFFD.
std::string decode_request_path(std::string_view raw);

// Serves the URL path `raw_path` (no query): decode it, drop one leading "/"
// (empty means "index.html"), then try "/<path>", "/<path>.html",
// "/<path>/index.html" and finally "/index.html". Nothing when even the page is
// absent.
std::optional<Asset> serve_asset(const AssetSource& assets, std::string_view raw_path);

}  // namespace kavro::framework
