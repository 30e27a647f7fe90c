// manifest/embedded_assets.cpp
// Lookup in the generated index and Brotli decompression from the linked blob.
#include "manifest/embedded_assets.h"

#include <brotli/decode.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>

extern "C" const unsigned char kavro_assets_blob[];
extern "C" const unsigned char kavro_assets_blob_end[];

namespace kavro::manifest {
namespace {

struct IndexEntry {
  const char* key;
  size_t offset;
  size_t length;
  size_t size;
  const char* mime_type;
};

constexpr IndexEntry kIndex[] = {
#include "manifest/assets_index.inc"
};

#include "manifest/assets_hashes.inc"

// The texts of a generated list that ends with nullptr.
std::vector<std::string> listed(const char* const* list) {
  std::vector<std::string> out;
  for (; *list != nullptr; ++list) out.emplace_back(*list);
  return out;
}

}  // namespace

const EmbeddedAssets& EmbeddedAssets::built_in() {
  static const EmbeddedAssets kAssets;
  return kAssets;
}

std::optional<EmbeddedFile> EmbeddedAssets::get(std::string_view key) const {
  const auto* end = std::end(kIndex);
  const auto* it = std::lower_bound(
      std::begin(kIndex), end, key,
      [](const IndexEntry& e, std::string_view k) { return std::string_view(e.key) < k; });
  if (it == end || std::string_view(it->key) != key) return std::nullopt;
  const size_t blob_size = static_cast<size_t>(kavro_assets_blob_end - kavro_assets_blob);
  if (it->offset > blob_size || it->length > blob_size - it->offset) return std::nullopt;
  EmbeddedFile file;
  file.mime_type = it->mime_type;
  file.bytes.resize(it->size);
  size_t decoded = it->size;
  if (BrotliDecoderDecompress(it->length, kavro_assets_blob + it->offset, &decoded,
                              reinterpret_cast<uint8_t*>(file.bytes.data())) !=
          BROTLI_DECODER_RESULT_SUCCESS ||
      decoded != it->size) {
    return std::nullopt;
  }
  return file;
}

std::vector<std::string> EmbeddedAssets::keys() const {
  std::vector<std::string> out;
  for (const IndexEntry& e : kIndex) out.emplace_back(e.key);
  return out;
}

std::vector<std::string> EmbeddedAssets::script_hashes() const { return listed(kScriptHashes); }

std::vector<std::string> EmbeddedAssets::inline_script_hashes() const {
  return listed(kInlineScriptHashes);
}

}  // namespace kavro::manifest
