// base/tls_trust.cpp
#include "base/tls_trust.h"

#include <cstdlib>

namespace kavro {
namespace {

std::optional<std::filesystem::path> variable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

}  // namespace

TlsTrust tls_trust(const std::optional<std::filesystem::path>& own) {
  TlsTrust trust;
  if (own && !own->empty()) {
    trust.only_file = own;
  } else if (auto file = variable("KAVRO_CA_FILE")) {
    trust.only_file = std::move(file);
  } else {
    trust.bundle = variable("SSL_CERT_FILE");
    trust.folder = variable("SSL_CERT_DIR");
  }
  return trust;
}

}  // namespace kavro
