// agents/zozizizer_config.cpp
#include "agents/zozizizer_config.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "base/log.h"

namespace kavro::agents::zozizizer {
namespace {

constexpr char kInvalidUrl[] = "invalid ZoziZizer URL";
constexpr char kUntrustedUrl[] = "untrusted ZoziZizer cloud URL";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A DNS name of lower-case letters, digits, '-' and '.'.
bool plain_name(std::string_view name) {
  if (name.empty() || name.front() == '.' || name.back() == '.') return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
  });
}

// WHATWG reads a host whose last label is a number (decimal, or hex with
// 0x) as an IPv4 address.
bool looks_like_ip(std::string_view host) {
  if (host.empty()) return false;
  if (host.front() == '[') return true;
  std::string_view last = host;
  if (last.back() == '.') last.remove_suffix(1);
  if (size_t dot = last.rfind('.'); dot != std::string_view::npos) last = last.substr(dot + 1);
  if (last.empty()) return false;
  if (last.size() >= 2 && last[0] == '0' && (last[1] == 'x' || last[1] == 'X')) {
    return std::all_of(last.begin() + 2, last.end(),
                       [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); });
  }
  return std::all_of(last.begin(), last.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)); });
}

bool host_allowed(std::string_view host, const Hosts& hosts) {
  if (host == hosts.exact) return true;
  for (const std::string& domain : hosts.domains) {
    if (host.size() > domain.size() + 1 && host.ends_with(domain) &&
        host[host.size() - domain.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

Hosts builtin_hosts() {
  return Hosts{"www.zozizizer.com", {"zozizizer.com", "zozizizer.cn", "zozizizercdn.com"}};
}

Result<Hosts> parse_hosts(std::string_view text) {
  std::vector<std::string> names;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view part = trim(text.substr(
        start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    names.emplace_back(part);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (names.size() != 4) {
    return InvalidArgument("expected four comma-separated names (a host, then three domains)");
  }
  for (const std::string& name : names) {
    if (!plain_name(name)) return InvalidArgument("not a lower-case host name: `" + name + "`");
  }
  return Hosts{names[0], {names[1], names[2], names[3]}};
}

Config config_from_environment(const std::function<const char*(const char*)>& getenv) {
  Config config;
  if (const char* hosts = getenv("KAVRO_ZOZIZIZER_HOSTS"); hosts != nullptr && *hosts != '\0') {
    Result<Hosts> parsed = parse_hosts(hosts);
    if (parsed.ok()) {
      config.hosts = std::move(parsed).value();
    } else {
      logging::log_warn(kLogTarget, "KAVRO_ZOZIZIZER_HOSTS ignored: " + parsed.error());
    }
  }
  if (const char* to = getenv("KAVRO_ZOZIZIZER_CONNECT_TO"); to != nullptr && *to != '\0') {
    std::string_view text(to);
    const size_t colon = text.rfind(':');
    const bool port_ok = colon != std::string_view::npos && colon > 0 && colon + 1 < text.size() &&
                         std::all_of(text.begin() + colon + 1, text.end(), [](char c) {
                           return std::isdigit(static_cast<unsigned char>(c));
                         });
    const bool clean = std::none_of(text.begin(), text.end(), [](char c) {
      return static_cast<unsigned char>(c) <= 0x20 || c == ',' || c == '/';
    });
    if (port_ok && clean) {
      config.connect_to = std::string(text);
    } else {
      logging::log_warn(kLogTarget, "KAVRO_ZOZIZIZER_CONNECT_TO ignored: expected HOST:PORT");
    }
  }
  if (const char* ca = getenv("KAVRO_ZOZIZIZER_CA_FILE"); ca != nullptr && *ca != '\0') {
    config.ca_file = std::filesystem::path(ca);
  }
  return config;
}

HttpClientOptions client_options(const Config& config) {
  HttpClientOptions options;
  options.follow_redirects = false;
  options.max_redirects = 0;
  options.connect_to = config.connect_to;
  options.ca_file = config.ca_file;
  return options;
}

std::string openapi_base(const Config& config) {
  return "https://" + config.hosts.exact + "/openapi/v2";
}

Result<Url> cloud_url(std::string_view text, const Hosts& hosts) {
  // Refuse what the standard parser would silently repair.
  for (char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '\\') return InvalidArgument(kInvalidUrl);
  }
  Result<Url> parsed = parse_url(text);
  if (!parsed.ok()) return InvalidArgument(kInvalidUrl);
  const Url& url = *parsed;
  const bool ascii_host = std::all_of(url.host.begin(), url.host.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x80 && c != '%';
  });
  if (url.scheme != "https" || !url.username.empty() || !url.password.empty() ||
      url.port.value_or(443) != 443 || !ascii_host || looks_like_ip(url.host) ||
      !host_allowed(url.host, hosts)) {
    return Status(StatusCode::kPermissionDenied, kUntrustedUrl);
  }
  return parsed;
}

}  // namespace kavro::agents::zozizizer
