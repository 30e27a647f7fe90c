// models/published_digest.cpp
#include "models/published_digest.h"

#include "base/encoding.h"
#include "base/http_client.h"
#include "base/json_parse.h"
#include "base/log.h"
#include "models/file_transfer.h"
#include "models/stt_log_target.h"

namespace kavro::models {
namespace {

// The releases API answer of one tag is small; more is not the API.
constexpr uint64_t kReleaseAnswerCap = 8u << 20;

std::string trimmed(std::string_view text) {
  size_t b = text.find_first_not_of(" \t");
  size_t e = text.find_last_not_of(" \t");
  if (b == std::string_view::npos) return "";
  return std::string(text.substr(b, e - b + 1));
}

uint64_t parse_size(std::string_view text) {
  std::string t = trimmed(text);
  if (t.empty() || t.size() > 19) return 0;
  uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return 0;
    n = n * 10 + static_cast<uint64_t>(c - '0');
  }
  return n;
}

std::string refusal(const DownloadTarget& target, std::string_view key, std::string_view why) {
  return std::string(why) + "，已拒绝下载 " + target.file_name +
         "。请在 KAVRO_STT_DIGESTS_FILE 指向的 JSON 文件中写入 \"" + std::string(key) +
         "\": \"<64 位十六进制 SHA-256>\" 后重试";
}

}  // namespace

// The cause goes in parentheses after the text for a source that failed.
// The text alone cannot tell a machine without network from a source that
// answers an error; before the cause was given, such a failure was taken
// for a source without a digest and sent users to the digests file, which
// was the wrong advice.
std::string source_failure(std::string_view url, std::string_view reason) {
  return "通过 " + std::string(url) + " 下载失败，正在尝试备用镜像（" + std::string(reason) + "）";
}

// Once the last source has failed no mirror is left to try: the text that
// says one is being tried would be plainly wrong as the final answer.
std::string all_sources_failed(std::string_view url, std::string_view reason) {
  return "所有下载源均失败，最后尝试的 " + std::string(url) + "：" + std::string(reason);
}

Result<std::string> parse_linked_etag(std::string_view value) {
  std::string t = trimmed(value);
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') t = t.substr(1, t.size() - 2);
  if (std::optional<std::string> digest = normalise_sha256(t)) return *digest;
  return InvalidArgument("X-Linked-Etag is not a SHA-256 digest");
}

Result<std::string> parse_asset_digest(std::string_view value) {
  constexpr std::string_view kPrefix = "sha256:";
  if (value.substr(0, kPrefix.size()) == kPrefix) {
    if (std::optional<std::string> digest = normalise_sha256(value.substr(kPrefix.size()))) {
      return *digest;
    }
  }
  return InvalidArgument("the release asset's digest is not \"sha256:<64 hex>\"");
}

Result<PublishedFile> probe_published_file(const DownloadServices& services,
                                           const std::vector<std::string>& urls) {
  HttpClientOptions head_only = services.probe;
  head_only.follow_redirects = false;
  HttpClient client(head_only);
  PublishedFile found;
  bool answered = false;
  std::string failure;
  for (size_t i = 0; i < urls.size(); ++i) {
    const std::string& url = urls[i];
    Result<HttpResponse> r = client.fetch({.method = "HEAD", .url = url});
    if (!r.ok() || r->head.is_error()) {
      // A source that cannot be reached or answers an error says nothing
      // about digests: the next one is asked, and when none answers the
      // probe fails as the download itself would (that last failure is the
      // answer, logged once when the download ends).
      const std::string reason = r.ok() ? http_status_text(r->head) : r.error();
      if (i + 1 < urls.size()) {
        logging::log_warn(kSttLogTarget, "[stt] " + source_failure(url, reason));
      } else if (urls.size() == 1) {
        // A single source's answer is "模型下载失败" alone; its address and
        // cause are told here.
        logging::log_warn(kSttLogTarget, "[stt] model download from " + url + " failed: " + reason);
        failure = "模型下载失败";
      } else {
        failure = all_sources_failed(url, reason);
      }
      continue;
    }
    answered = true;
    const HttpResponseHead& head = r->head;
    uint64_t size = 0;
    if (std::optional<std::string> linked = head.header("X-Linked-Size"))
      size = parse_size(*linked);
    if (size == 0 && head.status >= 200 && head.status < 300 && head.content_length) {
      size = *head.content_length;
    }
    if (size == 0 && head.status >= 300 && head.status < 400) {
      size = resolve_content_length(services, {url});
    }
    if (found.size == 0) found.size = size;
    if (std::optional<std::string> etag = head.header("X-Linked-Etag")) {
      Result<std::string> digest = parse_linked_etag(*etag);
      if (!digest.ok()) {
        logging::log_warn(kSttLogTarget,
                          "[stt] " + url + " answered X-Linked-Etag \"" + *etag + "\"");
        return digest.status();
      }
      found.sha256 = *digest;
      if (size > 0) found.size = size;
      return found;
    }
  }
  if (!answered && !urls.empty()) return Unavailable(failure);
  return found;
}

Result<PublishedFile> release_asset_digest(const DownloadServices& services,
                                           const std::string& url) {
  const std::string& host = services.sources.code_host;
  if (host.empty() || url.compare(0, host.size(), host) != 0) return PublishedFile{};
  // owner / repo / "releases" / "download" / tag / asset
  std::vector<std::string> parts;
  std::string rest = url.substr(host.size());
  size_t at = 0;
  while (at <= rest.size()) {
    size_t slash = rest.find('/', at);
    if (slash == std::string::npos) slash = rest.size();
    parts.push_back(rest.substr(at, slash - at));
    at = slash + 1;
  }
  if (parts.size() != 6 || parts[2] != "releases" || parts[3] != "download") {
    return PublishedFile{};
  }
  for (const std::string& p : parts) {
    if (p.empty() || p == "." || p == "..") return PublishedFile{};
  }
  const std::string api = services.sources.code_host_api + "repos/" + percent_encode(parts[0]) +
                          "/" + percent_encode(parts[1]) + "/releases/tags/" +
                          percent_encode(parts[4]);
  HttpClientOptions options = services.probe;
  options.max_body_bytes = kReleaseAnswerCap;
  HttpClient client(options);
  Result<HttpResponse> r =
      client.fetch({.url = api, .headers = {{"Accept", "application/vnd.github+json"}}});
  if (!r.ok()) return Unavailable("无法读取代码托管平台的发布信息：" + r.error());
  if (r->head.is_error()) return Unavailable(http_status_text(r->head));
  Result<Json> answer = parse_json(r->body);
  if (!answer.ok() || !answer->is_object()) {
    return InvalidArgument("代码托管平台的发布信息不是 JSON 对象");
  }
  auto assets = answer->find("assets");
  if (assets == answer->end() || !assets->is_array()) return PublishedFile{};
  for (const Json& asset : *assets) {
    if (!asset.is_object() || asset.value("name", Json()) != parts[5]) continue;
    PublishedFile found;
    auto size = asset.find("size");
    if (size != asset.end() && size->is_number_unsigned()) found.size = size->get<uint64_t>();
    auto digest = asset.find("digest");
    if (digest == asset.end() || digest->is_null()) return found;
    if (!digest->is_string()) return parse_asset_digest("").status();
    KAVRO_ASSIGN_OR_RETURN(found.sha256, parse_asset_digest(digest->get<std::string>()));
    return found;
  }
  return PublishedFile{};
}

Result<DownloadTarget> resolve_download_digest(const DownloadServices& services,
                                               const DownloadTarget& target,
                                               std::string_view digest_key,
                                               std::string_view region) {
  DownloadTarget out = target;
  if (!out.sha256.empty() && out.size > 0) return out;
  Result<PublishedFile> published = release_asset_digest(services, target.url);
  if (!published.ok() && published.status().code() != StatusCode::kInvalidArgument) {
    // The API did not answer: as if it published nothing.
    logging::log_warn(kSttLogTarget,
                      "[stt] release digest of " + target.file_name + ": " + published.error());
    published = PublishedFile{};
  }
  if (published.ok() && published->sha256.empty() && published->size == 0) {
    published = probe_published_file(
        services, model_download_candidates(services.sources, target.url, region));
  }
  if (!published.ok()) {
    if (!out.sha256.empty()) return out;  // the configured digest needs nothing published
    // No source answered: the download cannot happen, and saying the source
    // publishes no digest would point at the wrong cause.
    if (published.status().code() == StatusCode::kUnavailable) return published.status();
    return FailedPrecondition(
        refusal(target, digest_key, "下载源公布的校验值无效（" + published.error() + "）"));
  }
  if (out.size == 0) out.size = published->size;
  if (out.sha256.empty()) out.sha256 = published->sha256;
  if (out.sha256.empty()) {
    return FailedPrecondition(refusal(target, digest_key, "下载源没有公布校验值"));
  }
  return out;
}

}  // namespace kavro::models
