// testing/fake_oss.h
// A fake object-storage endpoint over TLS on loopback: a certificate for
// "<bucket>.localhost" from a throwaway CA, and a PUT handler that recomputes
// the OSS header signature (version 1) over the Date, Content-Type and
// security token it received and answers 200, or 403 with a
// SignatureDoesNotMatch XML body (which echoes the key id, the token and the
// string to sign, as the real service does). Every request is recorded.
//
//   auto oss = testing::FakeOss::start({"bkt", "AKID", "secret", "token"}).value();
//   client options: ca_file = oss->ca_file(); endpoint "localhost:" + port
//
// Thread-safe.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "testing/http_server.h"
#include "testing/temp_dir.h"

namespace kavro::testing {

struct OssCredentials {
  std::string bucket;
  std::string access_key_id;
  std::string access_key_secret;
  std::string security_token;
};

class FakeOss {
 public:
  static Result<std::unique_ptr<FakeOss>> start(OssCredentials credentials);

  // "localhost:<port>": the endpoint to pass with the bucket.
  std::string endpoint() const;
  uint16_t port() const { return server_->port(); }
  // The CA certificate that signed the server's (PEM file).
  const std::filesystem::path& ca_file() const { return ca_file_; }
  std::vector<RecordedRequest> requests() const { return server_->requests(); }

  // Answers every PUT with `response` instead of checking it.
  void answer_with(std::optional<CannedResponse> response);

 private:
  FakeOss() = default;
  CannedResponse handle(const RecordedRequest& request);

  OssCredentials credentials_;
  TempDir dir_;
  std::filesystem::path ca_file_;
  std::unique_ptr<HttpServer> server_;
  mutable std::mutex mu_;  // guards canned_
  std::optional<CannedResponse> canned_;
};

}  // namespace kavro::testing
