// framework/asset_serving.h
// The app scheme's serving rules: a request path becomes a key, with the
// single-page fallback to "/index.html" for every path that is not a file.
// Pure functions; safe from any thread.
//
//   auto asset = serve_asset(table, "/assets/app.js");   // or index.html
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/asset_source.h"

namespace kavro::framework {

// The content-security policy sent with every response of the app scheme:
// scripts run only from the program's own pages and the page's own inline
// start-up scripts, named by their hashes (no other inline script, no eval,
// nothing from elsewhere); plugins, foreign frames, base and form targets
// outside the program are refused. Images, media and connections may still
// reach the `local-media` scheme, the loopback media endpoint and the web.
std::string content_security_policy(const std::vector<std::string>& inline_script_hashes);
// The policy of the page built into this program.
const std::string& built_in_content_security_policy();

// The response headers of an app-scheme answer of this content type.
std::map<std::string, std::string> app_scheme_headers(const std::string& mime_type);

// Percent-decodes `raw`; byte sequences that are not valid UTF-8 become U+FFFD.
std::string decode_request_path(std::string_view raw);

// Serves the URL path `raw_path` (no query): decode it, drop one leading "/"
// (empty means "index.html"), then try "/<path>", "/<path>.html",
// "/<path>/index.html" and finally "/index.html". Nothing when even the page is
// absent.
std::optional<Asset> serve_asset(const AssetSource& assets, std::string_view raw_path);

}  // namespace kavro::framework
