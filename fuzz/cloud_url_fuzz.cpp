// fuzz/cloud_url_fuzz.cpp
// Arbitrary text as a ZoziZizer address: cloud_url must never crash, and
// nothing may pass unless it is https on port 443, without user
// information, with the exact allowed host or a host under an allowed domain
// (never the bare domain), and reads back to the same address.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "agents/zozizizer_config.h"

namespace {

bool under(const std::string& host, const std::string& domain) {
  return host.size() > domain.size() + 1 &&
         host.compare(host.size() - domain.size(), domain.size(), domain) == 0 &&
         host[host.size() - domain.size() - 1] == '.';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kavro::agents::zozizizer::Hosts hosts{"www.zz.test",
                                                     {"zz.test", "zz2.test", "zz3.test"}};
  const std::string text(reinterpret_cast<const char*>(data), size);
  kavro::Result<kavro::Url> url = kavro::agents::zozizizer::cloud_url(text, hosts);
  if (!url.ok()) {
    if (url.error() != "invalid ZoziZizer URL" && url.error() != "untrusted ZoziZizer cloud URL") {
      std::abort();
    }
    return 0;
  }
  const std::string& host = url->host;
  const bool host_ok = host == hosts.exact || under(host, hosts.domains[0]) ||
                       under(host, hosts.domains[1]) || under(host, hosts.domains[2]);
  if (url->scheme != "https" || !url->username.empty() || !url->password.empty() ||
      url->port.value_or(443) != 443 || !host_ok) {
    std::abort();
  }
  for (char c : host) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
                       c == '_' || c == '~' || c == '!' || c == '$' || c == '&' || c == '\'' ||
                       c == '(' || c == ')' || c == '*' || c == '+' || c == ',' || c == ';' ||
                       c == '=' || c == '"' || c == '`' || c == '{' || c == '}';
    if (!plain) std::abort();
  }
  // What the requests use must name the same server.
  kavro::Result<kavro::Url> again = kavro::agents::zozizizer::cloud_url(url->href(), hosts);
  if (!again.ok() || again->host != host || again->href() != url->href()) std::abort();
  return 0;
}
