// agents/zozizizer_config.h
// Where the ZoziZizer relay goes and how long it waits: the allow-listed hosts
// (one exact host, also the OpenAPI host, and three domains), an optional
// connect-to address and CA file for loopback tests, the limits, and the
// `cloud_url` address check. Plain values and pure functions; safe from any
// thread. Built once by the shell from the environment and copied freely.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/http_client.h"
#include "base/status.h"
#include "base/url.h"

namespace kavro::agents::zozizizer {

inline constexpr std::string_view kLogTarget = "kavro_desk::zozizizer";

struct Hosts {
  std::string exact;                   // the main web host; also the OpenAPI host
  std::array<std::string, 3> domains;  // allowed with any subdomain, never bare
};

// The service's own host names.
Hosts builtin_hosts();

// "HOST,DOMAIN,DOMAIN,DOMAIN" (blanks around entries ignored): four
// non-empty lower-case ASCII names.
Result<Hosts> parse_hosts(std::string_view text);

struct Limits {
  std::chrono::milliseconds request_total{60'000};  // OpenAPI call, resource, post
  std::chrono::milliseconds connect{20'000};        // agent connections
  std::chrono::milliseconds stream_head{20'000};    // an agent stream's response head
  uint64_t resource_bytes = 33'554'432;
  uint64_t save_bytes = 33'554'432;
  uint64_t rpc_bytes = 2'000'000;
  // Answers held whole before they go to the page: an OpenAPI call's and an
  // agent post's (the stream itself is passed on piece by piece).
  uint64_t openapi_answer_bytes = 33'554'432;
  uint64_t post_answer_bytes = 33'554'432;
};

struct Config {
  Hosts hosts = builtin_hosts();
  // "127.0.0.1:PORT" every request connects to (the URL's host still names
  // the server for SNI, Host and the certificate check).
  std::optional<std::string> connect_to;
  // PEM file of the certificate authorities trusted instead of the system's.
  std::optional<std::filesystem::path> ca_file;
  Limits limits;
};

// KAVRO_ZOZIZIZER_HOSTS, KAVRO_ZOZIZIZER_CONNECT_TO, KAVRO_ZOZIZIZER_CA_FILE
// through `getenv`. A malformed value is left out with a warning (the
// built-in hosts stay).
Config config_from_environment(const std::function<const char*(const char*)>& getenv);

// Client options every ZoziZizer request shares: redirects off, the
// connect-to address and the CA file.
HttpClientOptions client_options(const Config& config);

// "https://<exact host>/openapi/v2".
std::string openapi_base(const Config& config);

// The address check for every ZoziZizer address the page hands in: an
// absolute URL ("invalid ZoziZizer URL" otherwise) with the scheme https, no
// user name or password, port 443 (written or not) and a host that is the
// exact allowed host or lies under one of the domains ("untrusted ZoziZizer
// cloud URL" otherwise). Backslashes, blanks and control characters are
// refused rather than repaired; so are hosts that are IP addresses, hold
// non-ASCII bytes or percent signs.
Result<Url> cloud_url(std::string_view text, const Hosts& hosts);

}  // namespace kavro::agents::zozizizer
