// webdav/client.cpp
#include "webdav/client.h"

#include "base/encoding.h"
#include "base/uuid.h"
#include "store/unicode_space.h"
#include "webdav/digest.h"

namespace kavro::webdav {
namespace {

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

bool visible_ascii(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u != '\t' && (u < 0x20 || u > 0x7E)) return false;
  }
  return true;
}

// The first word of a challenge, e.g. "Basic" of `Basic realm="x"`.
std::string_view auth_scheme(std::string_view value) {
  while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
  const size_t end = value.find_first_of(" \t,");
  return value.substr(0, end);
}

std::string uuid_hex() {
  std::string id = new_uuid_v4();
  std::erase(id, '-');
  return id;
}

}  // namespace

ClientOptions default_client_options() {
  ClientOptions options;
  options.cnonce = uuid_hex;
  return options;
}

std::string request_error(const Status& error, HttpFailure failure) {
  if (failure == HttpFailure::kTimeout || error.code() == StatusCode::kDeadlineExceeded) {
    return "WebDAV request timed out";
  }
  if (failure == HttpFailure::kConnect)
    return "Cannot connect to the WebDAV server: " + error.message();
  return error.message();
}

Result<WebdavClient> WebdavClient::create(const WebdavConfig& config, std::string password,
                                          const ClientOptions& options) {
  KAVRO_ASSIGN_OR_RETURN(Url folder, validate_url(config.url));
  if (folder.path.empty() || folder.path.back() != '/') folder.path += "/";
  std::string remote_path = normalize_remote_path(config.remote_path);
  KAVRO_RETURN_IF_ERROR(check_remote_path(remote_path));
  HttpClientOptions http;
  http.follow_redirects = false;
  http.total_timeout = options.total_timeout;
  http.connect_timeout = options.connect_timeout;
  http.verify_tls = !config.allow_self_signed;
  http.expect_continue = false;
  return WebdavClient(std::move(folder), std::move(remote_path),
                      std::string(store::trim_space(config.username)), std::move(password),
                      std::move(http), options.cnonce ? options.cnonce : uuid_hex);
}

Result<std::string> WebdavClient::url_for(const Names& names) const {
  Url url = folder_;
  if (!url.hierarchical) return InvalidArgument("Server URL cannot be a base");
  append_path_segment(url, remote_path_);
  for (const std::string& name : names) append_path_segment(url, name);
  return url.href();
}

std::string WebdavClient::basic_credentials() const {
  return "Basic " + base64_encode(username_ + ":" + password_);
}

Result<WebdavResponse> WebdavClient::send_once(
    std::string_view method, const std::string& url, const std::optional<std::string>& body,
    const Headers& headers, const std::optional<std::string>& authorization) const {
  HttpRequest request;
  request.method = std::string(method);
  request.url = url;
  if (authorization) request.headers.emplace_back("Authorization", *authorization);
  for (const auto& header : headers) request.headers.push_back(header);
  request.body = body;
  HttpFailure failure = HttpFailure::kNone;
  Result<HttpResponse> response = http_.fetch(request, failure);
  if (!response.ok()) return Unavailable(request_error(response.status(), failure));
  return WebdavResponse{response->head.status, std::move(response->head.headers),
                        std::move(response->body)};
}

Result<WebdavResponse> WebdavClient::send(std::string_view method, const std::string& url,
                                          const std::optional<std::string>& body,
                                          const Headers& headers) const {
  // Basic credentials travel in the clear over http: there they go only to a
  // server that asked for them.
  const bool basic_first = folder_.scheme == "https" && !username_.empty();
  std::optional<std::string> first_auth;
  if (basic_first) first_auth = basic_credentials();
  KAVRO_ASSIGN_OR_RETURN(WebdavResponse first, send_once(method, url, body, headers, first_auth));
  if (first.status != 401) return first;

  std::optional<DigestChallenge> digest;
  bool offers_basic = false;
  for (const auto& [name, value] : first.headers) {
    if (!iequals(name, "WWW-Authenticate") || !visible_ascii(value)) continue;
    if (!digest) digest = parse_digest_challenge(value);
    if (iequals(auth_scheme(value), "basic")) offers_basic = true;
  }
  std::string authorization;
  if (digest) {
    Result<Url> parsed = parse_url(url);
    const std::string uri = parsed.ok() ? parsed->path_and_query() : url;
    KAVRO_ASSIGN_OR_RETURN(
        authorization, digest_authorization(username_, password_, *digest, method, uri, cnonce_()));
  } else if (offers_basic && !basic_first && !username_.empty()) {
    authorization = basic_credentials();
  } else {
    return first;
  }
  return send_once(method, url, body, headers, authorization);
}

Result<long> WebdavClient::probe() const {
  KAVRO_ASSIGN_OR_RETURN(std::string url, url_for({}));
  KAVRO_ASSIGN_OR_RETURN(WebdavResponse response,
                         send("PROPFIND", url, std::nullopt, {{"Depth", "0"}}));
  return response.status;
}

void WebdavClient::mkcol_quiet(const Names& names) const {
  Result<std::string> url = url_for(names);
  if (!url.ok()) return;
  (void)send("MKCOL", *url, std::nullopt, {});
}

void WebdavClient::ensure_remote_dirs() const {
  mkcol_quiet({});
  mkcol_quiet({"notes"});
}

Result<std::optional<std::string>> WebdavClient::get_text(const Names& names) const {
  KAVRO_ASSIGN_OR_RETURN(std::string url, url_for(names));
  KAVRO_ASSIGN_OR_RETURN(WebdavResponse response,
                         send("GET", url, std::nullopt, {{"Accept", "application/json"}}));
  if (response.status == 404) return std::optional<std::string>();
  if (response.status != 200) {
    return Unavailable("Download failed with status " + std::to_string(response.status));
  }
  return std::optional<std::string>(std::move(response.body));
}

Status WebdavClient::put_text(const Names& names, const std::string& text) const {
  KAVRO_ASSIGN_OR_RETURN(std::string url, url_for(names));
  KAVRO_ASSIGN_OR_RETURN(
      WebdavResponse response,
      send("PUT", url, text, {{"Content-Type", "application/json; charset=utf-8"}}));
  if (response.status < 200 || response.status > 299) {
    return Unavailable("Upload failed with status " + std::to_string(response.status));
  }
  return Status::Ok();
}

Status webdav_test_connection(const WebdavConfig& config,
                              const std::optional<std::string>& password,
                              secrets::SecretStore& secrets, const ClientOptions& options) {
  KAVRO_RETURN_IF_ERROR(validate_url(config.url).status());
  std::string secret;
  if (password && !password->empty()) {
    secret = *password;
  } else {
    KAVRO_ASSIGN_OR_RETURN(secret, stored_password(secrets));
  }
  KAVRO_ASSIGN_OR_RETURN(WebdavClient client,
                         WebdavClient::create(config, std::move(secret), options));
  KAVRO_ASSIGN_OR_RETURN(long status, client.probe());
  if (status == 200 || status == 207) return Status::Ok();
  if (status == 401) {
    return Status(StatusCode::kPermissionDenied,
                  "Authentication failed: check the username and app password");
  }
  if (status != 404) {
    return Unavailable("Server responded with status " + std::to_string(status));
  }
  client.mkcol_quiet({});
  KAVRO_ASSIGN_OR_RETURN(status, client.probe());
  if (status == 200 || status == 207) return Status::Ok();
  return NotFound("Remote directory /" + client.remote_path() +
                  " does not exist and could not be created");
}

}  // namespace kavro::webdav
