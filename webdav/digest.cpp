// webdav/digest.cpp
#include "webdav/digest.h"

#include <vector>

#include "base/hashing.h"

namespace kavro::webdav {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace

std::optional<DigestChallenge> parse_digest_challenge(std::string_view header) {
  std::string_view text = trim(header);
  if (text.size() < 6 || ascii_lower(text.substr(0, 6)) != "digest") return std::nullopt;
  std::string_view rest = trim(text.substr(6));
  std::vector<std::string_view> parts;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == '"') {
      quoted = !quoted;
    } else if (rest[i] == ',' && !quoted) {
      parts.push_back(trim(rest.substr(start, i - start)));
      start = i + 1;
    }
  }
  std::string_view last = trim(rest.substr(start));
  if (!last.empty()) parts.push_back(last);
  DigestChallenge challenge;
  for (std::string_view part : parts) {
    const size_t eq = part.find('=');
    if (eq == std::string_view::npos) continue;
    std::string name = ascii_lower(trim(part.substr(0, eq)));
    std::string_view value = trim(part.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    challenge[std::move(name)] = std::string(value);
  }
  return challenge;
}

std::string escape_digest_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string md5_hex(std::string_view bytes) { return kavro::md5_hex(bytes); }

Result<std::string> digest_authorization(std::string_view username, std::string_view password,
                                         const DigestChallenge& challenge, std::string_view method,
                                         std::string_view uri, std::string_view cnonce) {
  auto realm = challenge.find("realm");
  if (realm == challenge.end()) return InvalidArgument("Digest challenge is missing realm");
  auto nonce = challenge.find("nonce");
  if (nonce == challenge.end()) return InvalidArgument("Digest challenge is missing nonce");
  if (auto algorithm = challenge.find("algorithm"); algorithm != challenge.end()) {
    if (ascii_lower(algorithm->second) != "md5") {
      return InvalidArgument("Unsupported digest algorithm: " + algorithm->second);
    }
  }
  bool auth = false;
  auto qop = challenge.find("qop");
  if (qop != challenge.end()) {
    std::string_view tokens = qop->second;
    size_t start = 0;
    while (start <= tokens.size()) {
      size_t comma = tokens.find(',', start);
      if (comma == std::string_view::npos) comma = tokens.size();
      if (ascii_lower(trim(tokens.substr(start, comma - start))) == "auth") auth = true;
      start = comma + 1;
    }
    if (!auth) return InvalidArgument("Unsupported digest quality-of-protection");
  }
  const std::string colon = ":";
  const std::string ha1 =
      md5_hex(std::string(username) + colon + realm->second + colon + std::string(password));
  const std::string ha2 = md5_hex(std::string(method) + colon + std::string(uri));
  const std::string response = auth ? md5_hex(ha1 + colon + nonce->second +
                                              ":00000001:" + std::string(cnonce) + ":auth:" + ha2)
                                    : md5_hex(ha1 + colon + nonce->second + colon + ha2);
  std::string out = "Digest username=\"" + escape_digest_value(username) + "\", realm=\"" +
                    escape_digest_value(realm->second) + "\", nonce=\"" +
                    escape_digest_value(nonce->second) + "\", uri=\"" + std::string(uri) +
                    "\", algorithm=MD5";
  if (auth) out += ", qop=auth, nc=00000001, cnonce=\"" + std::string(cnonce) + "\"";
  out += ", response=\"" + response + "\"";
  if (auto opaque = challenge.find("opaque"); opaque != challenge.end()) {
    out += ", opaque=\"" + escape_digest_value(opaque->second) + "\"";
  }
  return out;
}

}  // namespace kavro::webdav
