// framework/asset_source.h
// The embedded page's files as the app scheme serves them: an immutable table
// looked up by exact request key ("/index.html"). The manifest provides the
// table built into the program; tests provide small in-memory ones. Read-only:
// any thread may call get() at any time.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavro::framework {

struct Asset {
  std::string bytes;      // decompressed content
  std::string mime_type;  // "text/html", ...
};

class AssetSource {
 public:
  virtual ~AssetSource() = default;
  // The content for `key`, or nothing when the key is absent or its content
  // cannot be read.
  virtual std::optional<Asset> get(std::string_view key) const = 0;
};

}  // namespace kavro::framework
