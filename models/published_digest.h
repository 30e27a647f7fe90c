// models/published_digest.h
// The SHA-256 a download must match, taken where the file is published when
// no digest is configured: the model hub (and its mirror) answer a HEAD of
// /<repo>/resolve/main/<file> with X-Linked-Etag: "<64 hex>" and
// X-Linked-Size; the code host's releases API lists each release asset with
// "digest": "sha256:<64 hex>". A digest from the digests file or the
// built-in table wins over both. A file without any digest, or with a
// malformed published one, is refused before a byte of it is fetched.
// Calls block the calling thread (one HEAD per source, at most one API
// request); no shared state.
//
//   KAVRO_ASSIGN_OR_RETURN(VerifiedTarget t, resolve_download_digest(services, target, key,
//   region));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"
#include "models/download_services.h"
#include "models/model_catalogue.h"

namespace kavro::models {

// What the sources publish about one file; an empty digest or a 0 size when
// they publish none.
struct PublishedFile {
  std::string sha256;
  uint64_t size = 0;
};

// The digest of an X-Linked-Etag value: 64 hexadecimal digits, optionally in
// double quotes; anything else is kInvalidArgument.
Result<std::string> parse_linked_etag(std::string_view value);
// The digest of a release asset's "digest" value "sha256:<64 hex>".
Result<std::string> parse_asset_digest(std::string_view value);

// The text of a source that failed while another is still to be tried:
// "通过 <url> 下载失败，正在尝试备用镜像（<reason>）".
std::string source_failure(std::string_view url, std::string_view reason);
// The answer of a download whose several sources all failed, naming the last
// one and its reason: "所有下载源均失败，最后尝试的 <url>：<reason>". (A model
// file with a single source answers "模型下载失败" alone.)
std::string all_sources_failed(std::string_view url, std::string_view reason);

// HEAD of each URL in order, redirects not followed (the hub names the
// digest on its redirect): the first X-Linked-Etag gives the digest and
// X-Linked-Size the size; Content-Length of a success (or of the redirect's
// end) gives the size when no X-Linked-Size came. Only an answer without
// X-Linked-Etag means "no digest published"; a source that cannot be
// reached or answers an error status is skipped, and when no source answers
// the probe fails (kUnavailable) as the download would: "模型下载失败" for a
// single source, else all_sources_failed with the last one. A malformed
// X-Linked-Etag fails the probe (kInvalidArgument).
Result<PublishedFile> probe_published_file(const DownloadServices& services,
                                           const std::vector<std::string>& urls);

// The digest and size the code host's releases API lists for the asset at
// `url` (<code host>/<owner>/<repo>/releases/download/<tag>/<asset>); an
// empty answer for any other URL or an asset without a digest. A malformed
// digest, or an answer that is not the API's JSON, fails.
Result<PublishedFile> release_asset_digest(const DownloadServices& services,
                                           const std::string& url);

// `target` with the digest it must match and its size: the configured digest
// when there is one, else the published one (asked of the region's
// candidate sources). Refused with a text that names the file and says how
// to supply its digest when none is known; when no source answers, the
// probe's failure as it is.
Result<DownloadTarget> resolve_download_digest(const DownloadServices& services,
                                               const DownloadTarget& target,
                                               std::string_view digest_key,
                                               std::string_view region);

}  // namespace kavro::models
