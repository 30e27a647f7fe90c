// webdav/client.h
// The WebDAV client of one remote folder: file URLs, requests with Basic or
// Digest authentication (over http no credentials go out before a 401 asks;
// a 401 is answered once), the file operations the sync and the note push
// use, and the connection test. Made per operation, used from one thread;
// requests block. No secret is ever logged or put into an error text.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/http_client.h"
#include "base/status.h"
#include "base/url.h"
#include "store/secrets.h"
#include "webdav/config.h"

namespace kavro::webdav {

// What the program sets for every client; tests shorten the limits and fix
// the cnonce.
struct ClientOptions {
  std::chrono::milliseconds total_timeout{30000};
  std::chrono::milliseconds connect_timeout{15000};
  // A fresh client nonce per Digest answer: a UUID v4 without hyphens.
  std::function<std::string()> cnonce;
};
// The program's options: 30 s and 15 s, random cnonces.
ClientOptions default_client_options();

using Names = std::vector<std::string>;
using Headers = std::vector<std::pair<std::string, std::string>>;

struct WebdavResponse {
  long status = 0;
  Headers headers;
  std::string body;
};

// A transport failure as the user sees it: "WebDAV request timed out",
// "Cannot connect to the WebDAV server: <text>", or the client's text.
std::string request_error(const Status& error, HttpFailure failure);

class WebdavClient {
 public:
  // Validates the URL and the remote folder; the folder URL's path is made
  // to end in '/'.
  static Result<WebdavClient> create(const WebdavConfig& config, std::string password,
                                     const ClientOptions& options);

  // The folder URL, then the remote path as one segment, then each name.
  Result<std::string> url_for(const Names& names) const;
  // One request, answered once on a 401 (see above).
  Result<WebdavResponse> send(std::string_view method, const std::string& url,
                              const std::optional<std::string>& body, const Headers& headers) const;
  // Status of PROPFIND (Depth 0) on the remote folder.
  Result<long> probe() const;
  // MKCOL; every outcome ignored.
  void mkcol_quiet(const Names& names) const;
  // The remote folder and its "notes" folder.
  void ensure_remote_dirs() const;
  // 200: the body; 404: absent; else "Download failed with status <n>".
  Result<std::optional<std::string>> get_text(const Names& names) const;
  // 2xx: done; else "Upload failed with status <n>".
  Status put_text(const Names& names, const std::string& text) const;

  const std::string& remote_path() const { return remote_path_; }

 private:
  WebdavClient(Url folder, std::string remote_path, std::string username, std::string password,
               HttpClientOptions http, std::function<std::string()> cnonce)
      : folder_(std::move(folder)),
        remote_path_(std::move(remote_path)),
        username_(std::move(username)),
        password_(std::move(password)),
        http_(std::move(http)),
        cnonce_(std::move(cnonce)) {}

  Result<WebdavResponse> send_once(std::string_view method, const std::string& url,
                                   const std::optional<std::string>& body, const Headers& headers,
                                   const std::optional<std::string>& authorization) const;
  std::string basic_credentials() const;

  Url folder_;
  std::string remote_path_;
  std::string username_;
  std::string password_;
  HttpClient http_;
  std::function<std::string()> cnonce_;
};

// `webdav_test_connection`: probes the remote folder, creating it once when
// it is missing. `password` empty or absent takes the stored one.
Status webdav_test_connection(const WebdavConfig& config,
                              const std::optional<std::string>& password,
                              secrets::SecretStore& secrets, const ClientOptions& options);

}  // namespace kavro::webdav
