// base/tls_trust.h
// The one rule by which every HTTPS client of the program (libcurl requests,
// WebDAV, note sync, the WebSocket client) chooses the certificate
// authorities it trusts:
//   1. a client's own authority file, where a setting names one
//      (KAVRO_ZOZIZIZER_CA_FILE, a test's server), trusted alone;
//   2. else KAVRO_CA_FILE, a PEM file trusted alone, for every client;
//   3. else the system store, with OpenSSL's standard variables as OpenSSL
//      reads them: SSL_CERT_FILE replaces the system bundle, SSL_CERT_DIR
//      the system folder of hashed certificates.
// Checking is never turned off here. Reads the environment on each call;
// safe from any thread as long as nothing changes the environment meanwhile.
#pragma once

#include <filesystem>
#include <optional>

namespace kavro {

struct TlsTrust {
  // Trusted alone, instead of every other authority (steps 1 and 2).
  std::optional<std::filesystem::path> only_file;
  // Step 3: a bundle and a folder in place of the system's; unset, the
  // system's own.
  std::optional<std::filesystem::path> bundle;
  std::optional<std::filesystem::path> folder;
};

// `own`: the client's own authority file, if a setting names one.
TlsTrust tls_trust(const std::optional<std::filesystem::path>& own);

}  // namespace kavro
