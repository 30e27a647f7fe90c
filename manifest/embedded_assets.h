// manifest/embedded_assets.h
// The front-end's files built into the program: one Brotli-compressed blob
// linked into the binary and a small sorted index (key, offset, length,
// decompressed size, content type). Keys are request paths ("/index.html"),
// matched exactly and case-sensitively. Read-only data for the whole process;
// get() decompresses anew on every call and is safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::manifest {

struct EmbeddedFile {
  std::string bytes;
  std::string mime_type;
};

class EmbeddedAssets {
 public:
  // The table built into this program.
  static const EmbeddedAssets& built_in();

  // The decompressed file for `key`; nothing when the key is absent or its
  // content does not decompress.
  std::optional<EmbeddedFile> get(std::string_view key) const;
  std::vector<std::string> keys() const;

  // Content-security-policy hash sources ("'sha256-<Base64>'", 53
  // characters) made when the program was built: one per .js entry, in key
  // order, and one per inline script of /index.html, in page order.
  std::vector<std::string> script_hashes() const;
  std::vector<std::string> inline_script_hashes() const;
};

}  // namespace kavro::manifest
