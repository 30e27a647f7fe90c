// models/model_sources.h
// Where models and the offline runtime come from: the outside addresses (each
// with a built-in default and an environment override), the SHA-256 digests
// the downloads must match (a built-in table, overridable by a JSON file), and
// the rewrite rules that turn one address into the candidate sources of a
// network region. Plain values and pure functions; safe from any thread.
//
//   ModelSources sources = ModelSources::from_environment();
//   std::vector<std::string> urls = model_download_candidates(sources, url, "cn");
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavro::models {

struct ModelSources {
  // The public model hub, "https://<host>/" (KAVRO_MODEL_HUB_URL).
  std::string hub = "https://huggingface.co/";
  // The hub's public mirror, "https://<host>/" (KAVRO_MODEL_MIRROR_URL).
  std::string mirror = "https://hf-mirror.com/";
  // The other vendor's model hub, "https://<host>" (KAVRO_MODEL_ALT_HUB_URL).
  std::string alt_hub = "https://www.modelscope.cn";
  // The maker's update server (KAVRO_UPDATE_BASE_URL, shared with the updater).
  std::string update_base = "https://download.kavro.com";
  // The public code host, "https://<host>/" (KAVRO_STT_CODE_HOST_URL).
  std::string code_host = "https://github.com/";
  // The code host's API, "https://<host>/" (KAVRO_STT_CODE_HOST_API_URL): its
  // releases answer each asset's published digest.
  std::string code_host_api = "https://api.github.com/";
  // The two download proxies for the code host, "https://<host>/"
  // (KAVRO_STT_DOWNLOAD_PROXY_URLS, comma-separated).
  std::vector<std::string> download_proxies = {"https://ghfast.top/", "https://gh-proxy.com/"};
  // Digests by key ("whisper/small-q5_1/ggml-small-q5_1.bin",
  // "runtime/v1.1.13/linux-x86_64"): the built-in table, then the entries of
  // the JSON object in the file KAVRO_STT_DIGESTS_FILE (values that are not
  // 64 hexadecimal digits are left out, with a log line).
  std::map<std::string, std::string, std::less<>> digests;

  // The defaults with the environment's overrides; `getenv` is ::getenv
  // unless a test passes its own. Base addresses get their trailing slash
  // (the alternative hub loses it).
  static ModelSources from_environment(
      const std::function<const char*(const char*)>& getenv = nullptr);

  // The digest for a key; "" when none is known.
  std::string digest(std::string_view key) const;
};

// 64 hexadecimal digits in lower case; none for anything else.
std::optional<std::string> normalise_sha256(std::string_view text);

// The sources to try for one model file, in order. With M the mirror, H the
// hub, H' the hub with the scheme http: the mirror address replaces the first
// H, then the first H', by M; when that changes nothing the URL is the only
// candidate. A URL beginning with H also has the other vendor's address
// (alt hub + "/models/" + the rest). Region "cn": [alt, mirror, URL]; any
// other: [URL, mirror, alt].
std::vector<std::string> model_download_candidates(const ModelSources& sources,
                                                   const std::string& url, std::string_view region);

// The four sources of the runtime archive `archive` for `version` ("v1.1.13"):
// the update server's /updates/<version>/<archive>, the code host's release
// download, and that address behind each download proxy (kept when it
// differs).
std::vector<std::string> runtime_download_sources(const ModelSources& sources,
                                                  std::string_view version,
                                                  std::string_view archive);

}  // namespace kavro::models
