// testing/fake_oss.cpp
#include "testing/fake_oss.h"

#include "base/encoding.h"
#include "base/hashing.h"
#include "testing/test_ca.h"

namespace kavro::testing {

Result<std::unique_ptr<FakeOss>> FakeOss::start(OssCredentials credentials) {
  std::unique_ptr<FakeOss> oss(new FakeOss());
  oss->credentials_ = std::move(credentials);
  Result<TestCa> ca = TestCa::create();
  if (!ca.ok()) return ca.status();
  Result<TestCertificate> leaf = ca->issue({oss->credentials_.bucket + ".localhost", "localhost"});
  if (!leaf.ok()) return leaf.status();
  oss->ca_file_ = oss->dir_ / "ca.pem";
  if (Status written = ca->write_ca_file(oss->ca_file_); !written.ok()) return written;
  Result<std::unique_ptr<HttpServer>> server = HttpServer::start(
      {.certificate_pem = leaf->certificate_pem, .private_key_pem = leaf->private_key_pem});
  if (!server.ok()) return server.status();
  oss->server_ = std::move(server).value();
  FakeOss* raw = oss.get();
  oss->server_->fallback([raw](const RecordedRequest& r) { return raw->handle(r); });
  return oss;
}

std::string FakeOss::endpoint() const { return "localhost:" + std::to_string(port()); }

void FakeOss::answer_with(std::optional<CannedResponse> response) {
  std::lock_guard lock(mu_);
  canned_ = std::move(response);
}

CannedResponse FakeOss::handle(const RecordedRequest& request) {
  {
    std::lock_guard lock(mu_);
    if (canned_) return *canned_;
  }
  if (request.method != "PUT") return CannedResponse{.status = 405};
  Result<std::string> key = percent_decode(request.path.substr(1));
  const std::string date = request.header("Date").value_or("");
  const std::string type = request.header("Content-Type").value_or("");
  const std::string token = request.header("x-oss-security-token").value_or("");
  const std::string to_sign = "PUT\n\n" + type + "\n" + date + "\nx-oss-security-token:" + token +
                              "\n/" + credentials_.bucket + "/" + (key.ok() ? *key : "");
  const std::string expected = "OSS " + credentials_.access_key_id + ":" +
                               base64_encode(hmac_sha1(credentials_.access_key_secret, to_sign));
  if (request.header("Authorization") == expected && token == credentials_.security_token) {
    return CannedResponse{.status = 200,
                          .headers = {{"ETag", "\"" + md5_hex(request.body) + "\""}}};
  }
  const std::string body =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Error>\n"
      "  <Code>SignatureDoesNotMatch</Code>\n"
      "  <Message>The request signature we calculated does not match the signature you "
      "provided.</Message>\n"
      "  <OSSAccessKeyId>" +
      credentials_.access_key_id + "</OSSAccessKeyId>\n  <SecurityToken>" + token +
      "</SecurityToken>\n  <StringToSign>" + to_sign + "</StringToSign>\n  <StringToSignBytes>" +
      hex_encode(to_sign) + "</StringToSignBytes>\n</Error>\n";
  return CannedResponse{
      .status = 403, .headers = {{"Content-Type", "application/xml"}}, .body = body};
}

}  // namespace kavro::testing
