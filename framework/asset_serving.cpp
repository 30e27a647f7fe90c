// framework/asset_serving.cpp
// Request path decoding and the lookup order with the single-page fallback.
#include "framework/asset_serving.h"

#include <cstdint>

#include "manifest/embedded_assets.h"

namespace kavro::framework {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the valid UTF-8 sequence starting at s[i], or 0 when invalid.
size_t utf8_sequence_length(const std::string& s, size_t i) {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) return 1;
  size_t len = 0;
  uint32_t min = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  uint32_t cp = c & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

}  // namespace

// The pages carry this policy, though the configuration names none: the page
// shows text from outside (transcripts, notes, vendors' subtitles, bot
// messages, file names), and markup injected through any of it would
// otherwise run scripts with the page's reach into every command.
std::string content_security_policy(const std::vector<std::string>& inline_script_hashes) {
  std::string scripts = "script-src 'self'";
  for (const std::string& hash : inline_script_hashes) scripts += " " + hash;
  return "default-src 'self' local-media: http://127.0.0.1:* https: wss: data: blob:; " + scripts +
         "; object-src 'none'; base-uri 'self'; form-action 'self'; frame-src 'self'; "
         "frame-ancestors 'self'; style-src 'self' 'unsafe-inline'";
}

const std::string& built_in_content_security_policy() {
  static const std::string kPolicy =
      content_security_policy(manifest::EmbeddedAssets::built_in().inline_script_hashes());
  return kPolicy;
}

std::map<std::string, std::string> app_scheme_headers(const std::string& mime_type) {
  return {{"Content-Type", mime_type},
          {"Content-Security-Policy", built_in_content_security_policy()}};
}

std::string decode_request_path(std::string_view raw) {
  std::string bytes;
  bytes.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%' && i + 2 < raw.size()) {
      const int hi = hex_value(raw[i + 1]);
      const int lo = hex_value(raw[i + 2]);
      if (hi >= 0 && lo >= 0) {
        bytes.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    bytes.push_back(raw[i]);
  }
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const size_t len = utf8_sequence_length(bytes, i);
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(bytes, i, len);
      i += len;
    }
  }
  return out;
}

std::optional<Asset> serve_asset(const AssetSource& assets, std::string_view raw_path) {
  std::string path = decode_request_path(raw_path);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) path = "index.html";
  for (const std::string& key : {"/" + path, "/" + path + ".html", "/" + path + "/index.html"}) {
    if (auto asset = assets.get(key)) return asset;
  }
  return assets.get("/index.html");
}

}  // namespace kavro::framework
