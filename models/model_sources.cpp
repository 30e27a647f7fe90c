// models/model_sources.cpp
#include "models/model_sources.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/json_parse.h"
#include "base/log.h"
#include "models/stt_log_target.h"

namespace kavro::models {
namespace {

// The catalogue's pinned digests: the published SHA-256 of each file at the
// catalogue's address (its size is the catalogue's). A pinned digest wins over
// whatever the host publishes, so a host that serves other bytes is refused
// when the file is checked. The two VibeVoice files have no entry: no
// published value was at hand, so they keep the digest their host publishes.
const std::map<std::string, std::string, std::less<>>& builtin_digests() {
  // Built once, on the first call. std::less<> lets digest() look up a string_view without
  // building a string.
  static const std::map<std::string, std::string, std::less<>> table = {
      {"whisper/small-q5_1/ggml-small-q5_1.bin",  // 190085487 bytes
       "ae85e4a935d7a567bd102fe55afc16bb595bdb618e11b2fc7591bc08120411bb"},
      {"whisper/medium-q5_0/ggml-medium-q5_0.bin",  // 539212467 bytes
       "19fea4b380c3a618ec4723c3eef2eb785ffba0d0538cf43f8f235e7b3b34220f"},
      {"whisper/large-v3-turbo-q5_0/ggml-large-v3-turbo-q5_0.bin",  // 574041195 bytes
       "394221709cd5ad1f40c46e6031ca61bce88931e6e088c188294c6d5a55ffa7e2"},
      {"sherpa/3dspeaker-campplus/3dspeaker_speech_campplus_sv_zh-cn_16k-common.onnx",  // 28281138
       "f682b514c05d947ee3fa91cd6ec6c5c7543479a128373fa29b1faedccd21fd11"},
  };
  return table;
}

// An empty base becomes "/".
std::string with_slash(std::string base) {
  if (base.empty() || base.back() != '/') base += '/';
  return base;
}

std::string without_slash(std::string base) {
  while (!base.empty() && base.back() == '/') base.pop_back();
  return base;
}

std::vector<std::string> split_commas(const std::string& text) {
  std::vector<std::string> out;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    size_t b = item.find_first_not_of(" \t");
    size_t e = item.find_last_not_of(" \t");
    if (b == std::string::npos) continue;
    out.push_back(with_slash(item.substr(b, e - b + 1)));
  }
  return out;
}

void read_digest_file(const std::string& path,
                      std::map<std::string, std::string, std::less<>>& digests) {
  // An unopenable or unreadable file leaves in false. It then gets the same warning as text that
  // is not a JSON object.
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  Result<Json> json = in ? parse_json(text.str()) : Result<Json>(NotFound("cannot read"));
  if (!json.ok() || !json->is_object()) {
    logging::log_warn(kSttLogTarget, "digest file " + path + " is not a JSON object; ignored");
    return;
  }
  // File entries replace built-in ones key by key; built-in keys the file does not name stay.
  // Values are stored in lower case.
  for (auto it = json->begin(); it != json->end(); ++it) {
    std::optional<std::string> digest =
        it->is_string() ? normalise_sha256(it->get<std::string>()) : std::nullopt;
    if (digest) {
      digests[it.key()] = *digest;
    } else {
      // A value that is not a string, or not a digest, is skipped, so any built-in digest for that
      // key still applies.
      logging::log_warn(kSttLogTarget, "digest file " + path + ": the value of " + it.key() +
                                           " is not a SHA-256 digest; ignored");
    }
  }
}

// Replaces the first occurrence of `from` in `text` by `to`.
std::string replace_first(std::string text, const std::string& from, const std::string& to) {
  // An empty `from` would match at offset 0 and insert `to` in front, so the text is returned
  // unchanged.
  if (from.empty()) return text;
  size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A prefix longer than the text compares unequal, so the answer is false.
bool starts_with(const std::string& text, const std::string& prefix) {
  return text.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace

// Exactly 64 characters. Upper-case A to F are folded to lower case; any other character refuses
// the whole text.
std::optional<std::string> normalise_sha256(std::string_view text) {
  if (text.size() != 64) return std::nullopt;
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    out += c;
  }
  return out;
}

ModelSources ModelSources::from_environment(const std::function<const char*(const char*)>& getenv) {
  // A variable set to the empty string counts as unset, so the default stays.
  auto get = [&getenv](const char* name) -> const char* {
    // A null getenv falls back to std::getenv.
    const char* value = getenv ? getenv(name) : std::getenv(name);
    return value != nullptr && *value != '\0' ? value : nullptr;
  };
  ModelSources s;
  if (const char* v = get("KAVRO_MODEL_HUB_URL")) s.hub = with_slash(v);
  if (const char* v = get("KAVRO_MODEL_MIRROR_URL")) s.mirror = with_slash(v);
  // The other hub and the update server lose their trailing slash because callers append
  // "/models/" and "/updates/".
  if (const char* v = get("KAVRO_MODEL_ALT_HUB_URL")) s.alt_hub = without_slash(v);
  if (const char* v = get("KAVRO_UPDATE_BASE_URL")) s.update_base = without_slash(v);
  if (const char* v = get("KAVRO_STT_CODE_HOST_URL")) s.code_host = with_slash(v);
  if (const char* v = get("KAVRO_STT_CODE_HOST_API_URL")) s.code_host_api = with_slash(v);
  if (const char* v = get("KAVRO_STT_DOWNLOAD_PROXY_URLS")) s.download_proxies = split_commas(v);
  // The built-in table is copied first, so the digests file can override its entries.
  s.digests = builtin_digests();
  if (const char* v = get("KAVRO_STT_DIGESTS_FILE")) read_digest_file(v, s.digests);
  return s;
}

// A missing key gives "". Callers such as model_download_targets then leave the target without a
// digest.
std::string ModelSources::digest(std::string_view key) const {
  auto it = digests.find(key);
  return it == digests.end() ? std::string() : it->second;
}

std::vector<std::string> model_download_candidates(const ModelSources& sources,
                                                   const std::string& url,
                                                   std::string_view region) {
  const std::string& hub = sources.hub;
  std::string hub_http = hub;
  // hub_http lets a URL that uses the hub's http form also reach the mirror.
  if (starts_with(hub_http, "https://")) hub_http = "http://" + hub_http.substr(8);
  std::string mirror_url =
      replace_first(replace_first(url, hub, sources.mirror), hub_http, sources.mirror);
  // The URL is unchanged, as for an address on the code host, so it is the only source and no
  // other hub is added.
  if (mirror_url == url) return {url};
  std::vector<std::string> alt;
  // The other hub is added only when the URL starts with the hub exactly; the rest of the URL
  // follows "/models/".
  if (starts_with(url, hub)) alt.push_back(sources.alt_hub + "/models/" + url.substr(hub.size()));
  std::vector<std::string> out;
  if (region == "cn") {
    out = alt;
    out.push_back(mirror_url);
    out.push_back(url);
  } else {
    out = {url, mirror_url};
    out.insert(out.end(), alt.begin(), alt.end());
  }
  return out;
}

std::vector<std::string> runtime_download_sources(const ModelSources& sources,
                                                  std::string_view version,
                                                  std::string_view archive) {
  const std::string tail = std::string(version) + "/" + std::string(archive);
  std::vector<std::string> out;
  out.push_back(sources.update_base + "/updates/" + tail);
  const std::string release =
      sources.code_host + "kavro-ai/kavro-desktop/releases/download/" + tail;
  out.push_back(release);
  for (const std::string& proxy : sources.download_proxies) {
    std::string proxied = replace_first(release, sources.code_host, proxy + sources.code_host);
    if (proxied != release) out.push_back(proxied);
  }
  return out;
}

}  // namespace kavro::models
