// base/url.cpp
#include "base/url.h"

#include <cctype>
#include <vector>

namespace kavro {
namespace {

bool is_ascii_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

Status invalid(const std::string& reason) { return InvalidArgument("invalid URL: " + reason); }

// Leading and trailing C0 controls and spaces are dropped; tabs and newlines
// anywhere are removed.
std::string clean_input(std::string_view text) {
  size_t begin = 0;
  size_t end = text.size();
  while (begin < end && static_cast<unsigned char>(text[begin]) <= 0x20) ++begin;
  while (end > begin && static_cast<unsigned char>(text[end - 1]) <= 0x20) --end;
  std::string out;
  out.reserve(end - begin);
  for (size_t i = begin; i < end; ++i) {
    if (text[i] == '\t' || text[i] == '\n' || text[i] == '\r') continue;
    out.push_back(text[i]);
  }
  return out;
}

void percent_encode_byte(std::string& out, unsigned char c) {
  static const char kHex[] = "0123456789ABCDEF";
  out.push_back('%');
  out.push_back(kHex[c >> 4]);
  out.push_back(kHex[c & 0xF]);
}

bool in_c0_control_set(unsigned char c) { return c < 0x20 || c > 0x7E; }

bool in_path_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
         c == '?' || c == '`' || c == '{' || c == '}';
}

bool in_special_query_set(unsigned char c) {
  return in_c0_control_set(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>' ||
         c == '\'';
}

bool in_userinfo_set(unsigned char c) {
  return in_path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' ||
         (c >= '[' && c <= '^') || c == '|';
}

bool in_segment_set(unsigned char c) { return in_path_set(c) || c == '/' || c == '%' || c == '\\'; }

template <typename Pred>
std::string encode(std::string_view text, Pred pred) {
  std::string out;
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (pred(c)) {
      percent_encode_byte(out, c);
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

bool is_single_dot(std::string_view s) { return s == "." || s == "%2e" || s == "%2E"; }
bool is_double_dot(std::string_view s) {
  return s == ".." || s == ".%2e" || s == ".%2E" || s == "%2e." || s == "%2E." || s == "%2e%2e" ||
         s == "%2E%2E" || s == "%2e%2E" || s == "%2E%2e";
}

// The path of a special URL from its raw text (after the authority):
// backslashes count as slashes, dot segments are resolved.
std::string parse_special_path(std::string_view raw) {
  std::vector<std::string> segments;
  std::string current;
  bool trailing_dot = false;
  auto finish = [&](bool at_end) {
    trailing_dot = false;
    if (is_double_dot(current)) {
      if (!segments.empty()) segments.pop_back();
      if (at_end) segments.emplace_back();
      trailing_dot = true;
    } else if (is_single_dot(current)) {
      if (at_end) segments.emplace_back();
      trailing_dot = true;
    } else {
      segments.push_back(encode(current, in_path_set));
    }
    current.clear();
  };
  size_t i = 0;
  if (!raw.empty() && (raw[0] == '/' || raw[0] == '\\')) i = 1;
  for (; i < raw.size(); ++i) {
    if (raw[i] == '/' || raw[i] == '\\') {
      finish(false);
    } else {
      current.push_back(raw[i]);
    }
  }
  finish(true);
  (void)trailing_dot;
  std::string path;
  for (const std::string& s : segments) path += "/" + s;
  if (path.empty()) path = "/";
  return path;
}

Result<std::string> parse_host(std::string_view raw) {
  if (raw.empty()) return std::string();
  if (raw.front() == '[') {
    if (raw.back() != ']' || raw.size() < 3) return invalid("IPv6 address is not closed");
    std::string inner(raw.substr(1, raw.size() - 2));
    for (char c : inner) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) {
        return invalid("IPv6 address holds a forbidden character");
      }
    }
    if (inner.find(':') == std::string::npos) return invalid("IPv6 address is malformed");
    std::string out = "[";
    for (char c : inner) out.push_back(lower(c));
    return out + "]";
  }
  std::string out;
  for (char c : raw) {
    const auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' ||
        c == '>' || c == '?' || c == '@' || c == '[' || c == '\\' || c == ']' || c == '^' ||
        c == '|') {
      return invalid("host holds a forbidden character");
    }
    out.push_back(lower(c));
  }
  return out;
}

}  // namespace

std::string Url::href() const {
  std::string out = scheme + ":";
  if (hierarchical) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  return out;
}

std::string Url::path_and_query() const { return query ? path + "?" + *query : path; }

Result<Url> parse_url(std::string_view text) {
  const std::string input = clean_input(text);
  Url url;
  // Scheme: a letter, then letters, digits, '+', '-', '.', up to ':'.
  size_t colon = input.find(':');
  if (input.empty() || !is_ascii_alpha(input[0]) || colon == std::string::npos) {
    return invalid("relative URL without a base");
  }
  for (size_t i = 0; i < colon; ++i) {
    const char c = input[i];
    if (!(is_ascii_alpha(c) || is_ascii_digit(c) || c == '+' || c == '-' || c == '.')) {
      return invalid("relative URL without a base");
    }
    url.scheme.push_back(lower(c));
  }
  std::string_view rest(input);
  rest.remove_prefix(colon + 1);
  const bool special = url.scheme == "http" || url.scheme == "https";
  if (!special) {
    // Only the scheme matters to callers; keep the rest as it is.
    url.hierarchical = rest.starts_with("/");
    const size_t hash = rest.find('#');
    if (hash != std::string_view::npos) {
      url.fragment = std::string(rest.substr(hash + 1));
      rest = rest.substr(0, hash);
    }
    const size_t q = rest.find('?');
    if (q != std::string_view::npos) {
      url.query = std::string(rest.substr(q + 1));
      rest = rest.substr(0, q);
    }
    url.path = std::string(rest);
    return url;
  }
  // Special schemes ignore any run of slashes or backslashes before the host.
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  size_t authority_end = rest.find_first_of("/\\?#");
  if (authority_end == std::string_view::npos) authority_end = rest.size();
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);

  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    const size_t split = userinfo.find(':');
    url.username = encode(userinfo.substr(0, split), in_userinfo_set);
    if (split != std::string_view::npos) {
      url.password = encode(userinfo.substr(split + 1), in_userinfo_set);
    }
    if (authority.empty()) return invalid("credentials without a host");
  }
  // The port starts at the last ':' outside brackets.
  std::string_view host_text = authority;
  std::optional<std::string_view> port_text;
  const size_t close = authority.rfind(']');
  const size_t port_colon = authority.rfind(':');
  if (port_colon != std::string_view::npos &&
      (close == std::string_view::npos || port_colon > close)) {
    host_text = authority.substr(0, port_colon);
    port_text = authority.substr(port_colon + 1);
  }
  KAVRO_ASSIGN_OR_RETURN(url.host, parse_host(host_text));
  if (port_text && !port_text->empty()) {
    if (url.host.empty()) return invalid("port without a host");
    uint32_t port = 0;
    for (char c : *port_text) {
      if (!is_ascii_digit(c)) return invalid("port is not a number");
      port = port * 10 + static_cast<uint32_t>(c - '0');
      if (port > 65535) return invalid("port is out of range");
    }
    const uint32_t default_port = url.scheme == "http" ? 80 : 443;
    if (port != default_port) url.port = static_cast<uint16_t>(port);
  }

  const size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    url.fragment = encode(rest.substr(hash + 1), in_path_set);
    rest = rest.substr(0, hash);
  }
  const size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    url.query = encode(rest.substr(q + 1), in_special_query_set);
    rest = rest.substr(0, q);
  }
  url.path = parse_special_path(rest);
  return url;
}

void append_path_segment(Url& url, std::string_view segment) {
  if (segment == "." || segment == "..") return;
  if (url.path != "/") url.path += "/";
  url.path += encode(segment, in_segment_set);
}

bool is_loopback_host(std::string_view host) {
  if (host == "::1" || host == "[::1]") return true;
  if (host.size() == 9) {
    bool same = true;
    for (size_t i = 0; i < 9; ++i) same = same && lower(host[i]) == "localhost"[i];
    if (same) return true;
  }
  std::vector<int> numbers;
  for (;;) {
    const size_t dot = host.find('.');
    const std::string_view part = host.substr(0, dot);
    if (part.empty() || part.size() > 3 || (part.size() > 1 && part[0] == '0')) return false;
    int value = 0;
    for (char c : part) {
      if (!is_ascii_digit(c)) return false;
      value = value * 10 + (c - '0');
    }
    if (value > 255) return false;
    numbers.push_back(value);
    if (dot == std::string_view::npos) break;
    host.remove_prefix(dot + 1);
  }
  return numbers.size() == 4 && numbers[0] == 127;
}

}  // namespace kavro
