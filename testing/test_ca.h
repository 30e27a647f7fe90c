// testing/test_ca.h
// A throwaway certificate authority for TLS tests, made in memory with OpenSSL
// on every run: a CA certificate and a server certificate it signed for the
// given names (IP addresses and DNS names), each with its P-256 key, as PEM.
// A test trusts the CA by pointing SSL_CERT_FILE at write_ca_file()'s file.
// Plain values; no shared state.
//
//   TestCa ca = TestCa::create().value();
//   TestCertificate leaf = ca.issue({"127.0.0.1", "localhost"}).value();
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/status.h"

namespace kavro::testing {

struct TestCertificate {
  std::string certificate_pem;
  std::string private_key_pem;
};

class TestCa {
 public:
  static Result<TestCa> create();

  // A server certificate valid for `names` (each an IPv4/IPv6 address or a DNS
  // name), signed by this CA, valid from an hour ago for a day.
  Result<TestCertificate> issue(const std::vector<std::string>& names) const;

  const std::string& certificate_pem() const { return ca_.certificate_pem; }
  // Writes the CA certificate to `path` (for SSL_CERT_FILE).
  Status write_ca_file(const std::filesystem::path& path) const;

 private:
  TestCertificate ca_;
};

}  // namespace kavro::testing
