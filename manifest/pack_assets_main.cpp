// manifest/pack_assets_main.cpp
// Build-time tool: packs the front-end folder into one Brotli blob and the
// index that embedded_assets.cpp compiles in, with the content-security-policy
// hash sources of the scripts.
//
//   kavro_pack_assets <front-end folder> <blob out> <index out> <hashes out>
//
// Every regular file whose path has no component starting with "." becomes one
// entry keyed "/<relative path>", compressed on its own; entries are sorted by
// key (byte order) so that the program can search them. The hashes are
// 'sha256-<Base64>' of each .js entry (in key order) and of each inline
// script of /index.html (in page order): made here, they follow every edit.
#include <brotli/encode.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string mime_type(const fs::path& path) {
  static const std::map<std::string, std::string> kTypes = {
      {".html", "text/html"},   {".js", "text/javascript"},    {".mjs", "text/javascript"},
      {".css", "text/css"},     {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},    {".gif", "image/gif"},         {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},  {".webp", "image/webp"},       {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"},        {".ttf", "font/ttf"},
      {".txt", "text/plain"},   {".wasm", "application/wasm"}, {".map", "application/json"},
  };
  auto it = kTypes.find(path.extension().string());
  return it == kTypes.end() ? "application/octet-stream" : it->second;
}

bool is_text(const std::string& mime) {
  return mime.rfind("text/", 0) == 0 || mime == "application/json" || mime == "image/svg+xml";
}

// A C string literal; every byte outside plain ASCII letters, digits and a few
// marks is written as an octal escape.
std::string c_literal(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '/' || c == '.' || c == '-' || c == '_' || c == ' ') {
      out.push_back(static_cast<char>(c));
    } else {
      char buf[8];
      std::snprintf(buf, sizeof(buf), "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

// "'sha256-<Base64 of the SHA-256 digest>'", a hash source of a policy.
std::string hash_source(const std::string& content) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_size = 0;
  if (EVP_Digest(content.data(), content.size(), digest, &digest_size, EVP_sha256(), nullptr) !=
      1) {
    return "";
  }
  std::string base64(4 * ((digest_size + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(base64.data()), digest,
                                static_cast<int>(digest_size));
  base64.resize(static_cast<size_t>(n));
  return "'sha256-" + base64 + "'";
}

// The text of each <script> element without a src attribute, in page order.
std::vector<std::string> inline_scripts(const std::string& page) {
  std::vector<std::string> scripts;
  size_t at = 0;
  while ((at = page.find("<script", at)) != std::string::npos) {
    const size_t open_end = page.find('>', at);
    if (open_end == std::string::npos) break;
    const size_t close = page.find("</script>", open_end);
    if (close == std::string::npos) break;
    if (page.substr(at, open_end - at).find(" src=") == std::string::npos) {
      scripts.push_back(page.substr(open_end + 1, close - open_end - 1));
    }
    at = close;
  }
  return scripts;
}

bool read_all(const fs::path& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: kavro_pack_assets <front-end folder> <blob out> <index out> "
                 "<hashes out>\n";
    return 2;
  }
  const fs::path root = argv[1];
  std::vector<std::pair<std::string, fs::path>> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), root);
    bool hidden = false;
    for (const auto& part : rel) hidden = hidden || part.string().rfind('.', 0) == 0;
    if (hidden) {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (it->is_regular_file()) files.emplace_back("/" + rel.generic_string(), it->path());
  }
  if (ec) {
    std::cerr << "kavro_pack_assets: " << root << ": " << ec.message() << "\n";
    return 1;
  }
  if (files.empty()) {
    std::cerr << "kavro_pack_assets: no files in " << root << "\n";
    return 1;
  }
  std::sort(files.begin(), files.end());

  std::string blob;
  std::ostringstream index;
  index << "// Generated by kavro_pack_assets: key, offset, length, size, content type.\n";
  std::vector<std::string> script_hashes;
  std::vector<std::string> inline_hashes;
  for (const auto& [key, path] : files) {
    std::string content;
    if (!read_all(path, content)) {
      std::cerr << "kavro_pack_assets: cannot read " << path << "\n";
      return 1;
    }
    if (path.extension() == ".js") script_hashes.push_back(hash_source(content));
    if (key == "/index.html") {
      for (const std::string& script : inline_scripts(content)) {
        inline_hashes.push_back(hash_source(script));
      }
    }
    const std::string mime = mime_type(path);
    size_t encoded_size = BrotliEncoderMaxCompressedSize(content.size());
    if (encoded_size == 0) encoded_size = content.size() + 1024;
    std::string encoded(encoded_size, '\0');
    if (!BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW,
                               is_text(mime) ? BROTLI_MODE_TEXT : BROTLI_MODE_GENERIC,
                               content.size(), reinterpret_cast<const uint8_t*>(content.data()),
                               &encoded_size, reinterpret_cast<uint8_t*>(encoded.data()))) {
      std::cerr << "kavro_pack_assets: cannot compress " << path << "\n";
      return 1;
    }
    index << "{" << c_literal(key) << ", " << blob.size() << "u, " << encoded_size << "u, "
          << content.size() << "u, " << c_literal(mime) << "},\n";
    blob.append(encoded.data(), encoded_size);
  }

  std::ofstream blob_out(argv[2], std::ios::binary | std::ios::trunc);
  blob_out.write(blob.data(), static_cast<std::streamsize>(blob.size()));
  std::ofstream index_out(argv[3], std::ios::trunc);
  index_out << index.str();
  std::ofstream hashes_out(argv[4], std::ios::trunc);
  hashes_out << "// Generated by kavro_pack_assets: script hash sources.\n";
  for (const auto& [name, hashes] : {std::pair{"kScriptHashes", &script_hashes},
                                     std::pair{"kInlineScriptHashes", &inline_hashes}}) {
    hashes_out << "constexpr const char* " << name << "[] = {\n";
    for (const std::string& hash : *hashes) {
      if (hash.empty()) {
        std::cerr << "kavro_pack_assets: cannot hash a script\n";
        return 1;
      }
      hashes_out << c_literal(hash) << ",\n";
    }
    hashes_out << "nullptr};\n";
  }
  if (!blob_out || !index_out || !hashes_out) {
    std::cerr << "kavro_pack_assets: cannot write the outputs\n";
    return 1;
  }
  return 0;
}
