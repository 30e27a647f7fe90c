// webdav/digest.cpp
#include "webdav/digest.h"

#include <cstdio>
#include <vector>

#include "base/hashing.h"

namespace kavro::webdav {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Returns a view into the same buffer as `s`, so the result is valid only while the caller's text
// lives. Every caller here passes views of the header it was given.
std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space(s.back())) s.remove_suffix(1);
  return s;
}

// Only the ASCII letters A to Z change, and every other byte passes through as it is. So the
// matches against "digest", "md5" and "auth" ignore case for ASCII only.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Any character but space, tab, '=', ',' and '"' counts. A token68 such as "abc==" therefore ends
// only at its first '='.
bool is_token_char(char c) { return c != ' ' && c != '\t' && c != '=' && c != ',' && c != '"'; }

// True when a comma-separated part opens a challenge: it starts with a token
// that is not followed by '=' (a parameter) after optional white space.
bool opens_challenge(std::string_view part) {
  // Example: for `nonce="m"` the token "nonce" stops at '=' with i = 5, so the part is a
  // parameter. For `Digest realm="r"` the token stops at the space, the next character is 'r', and
  // the part opens a challenge.
  size_t i = 0;
  while (i < part.size() && is_token_char(part[i])) ++i;
  // A part that starts with '=', a comma or a quote never opens a challenge.
  if (i == 0) return false;
  while (i < part.size() && (part[i] == ' ' || part[i] == '\t')) ++i;
  return i == part.size() || part[i] != '=';
}

// Only MD5 is answered: "MD5" in any letter case, or no algorithm at all.
bool answers_md5(const DigestChallenge& challenge) {
  auto it = challenge.find("algorithm");
  // An empty algorithm value lowers to "" and is refused, as the test with `algorithm=""` expects.
  return it == challenge.end() || ascii_lower(it->second) == "md5";
}

}  // namespace

std::optional<DigestChallenge> parse_digest_challenge(std::string_view header) {
  std::string_view text = trim(header);
  // The scheme is compared on its first six characters only, in any letter case. "Dig" is too
  // short and gives nothing.
  if (text.size() < 6 || ascii_lower(text.substr(0, 6)) != "digest") return std::nullopt;
  std::string_view rest = trim(text.substr(6));
  std::vector<std::string_view> parts;
  bool quoted = false;
  size_t start = 0;
  for (size_t i = 0; i < rest.size(); ++i) {
    // A quote toggles the quoted state, so commas inside a quoted value do not split it. This loop
    // gives backslashes no special meaning.
    if (rest[i] == '"') {
      quoted = !quoted;
    } else if (rest[i] == ',' && !quoted) {
      parts.push_back(trim(rest.substr(start, i - start)));
      start = i + 1;
    }
  }
  // The text after the last comma. An empty tail, as from a trailing comma, adds no part.
  std::string_view last = trim(rest.substr(start));
  if (!last.empty()) parts.push_back(last);
  DigestChallenge challenge;
  for (std::string_view part : parts) {
    const size_t eq = part.find('=');
    // Bare tokens such as "stale" and empty parts between commas have no '=' and are dropped.
    if (eq == std::string_view::npos) continue;
    // Names are lower-cased, so "NONCE" and "nonce" fill the same key.
    std::string name = ascii_lower(trim(part.substr(0, eq)));
    std::string_view value = trim(part.substr(eq + 1));
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    // Assignment replaces any earlier value, so with realm="first" then realm="second" the map
    // holds "second".
    challenge[std::move(name)] = std::string(value);
  }
  // "Digest" with no parameters yields an empty map, not nothing.
  return challenge;
}

std::vector<std::string> split_challenges(std::string_view header) {
  std::vector<std::string> challenges;
  bool quoted = false;
  size_t start = 0;
  const auto take = [&](std::string_view part) {
    part = trim(part);
    if (part.empty()) return;
    // The first part always opens a challenge, even when it looks like a parameter. Later
    // parameters are joined with ", ", so `realm="r",nonce="n"` comes out as `realm="r",
    // nonce="n"`.
    if (challenges.empty() || opens_challenge(part)) {
      challenges.emplace_back(part);
    } else {
      challenges.back() += ", ";
      challenges.back() += part;
    }
  };
  for (size_t i = 0; i < header.size(); ++i) {
    if (header[i] == '"') {
      quoted = !quoted;
    } else if (header[i] == '\\' && quoted && i + 1 < header.size()) {
      ++i;  // an escaped character inside quotes
    } else if (header[i] == ',' && !quoted) {
      take(header.substr(start, i - start));
      start = i + 1;
    }
  }
  // The last segment still goes through take, so an empty header yields an empty list.
  take(header.substr(start));
  return challenges;
}

std::string escape_digest_value(std::string_view text) {
  std::string out;
  for (char c : text) {
    // One pass, each backslash or quote gets one backslash before it, so nothing is escaped twice:
    // a\b"c becomes a\\b\"c.
    if (c == '\\' || c == '"') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

std::string md5_hex(std::string_view bytes) { return kavro::md5_hex(bytes); }

// The order of the checks decides which error is returned: realm, then nonce, then algorithm, then
// qop. A challenge lacking realm with algorithm SHA-256 reports the missing realm.
Status check_digest_challenge(const DigestChallenge& challenge) {
  if (!challenge.contains("realm")) return InvalidArgument("Digest challenge is missing realm");
  if (!challenge.contains("nonce")) return InvalidArgument("Digest challenge is missing nonce");
  if (!answers_md5(challenge)) {
    // at() cannot throw here, because answers_md5 refuses only when "algorithm" is present.
    return InvalidArgument("Unsupported digest algorithm: " + challenge.at("algorithm"));
  }
  auto qop = challenge.find("qop");
  if (qop == challenge.end()) return Status::Ok();
  std::string_view tokens = qop->second;
  size_t start = 0;
  // The loop runs while start <= size, so the token after the last comma is examined too. For
  // "auth, auth-int" the trimmed first token "auth" succeeds. For "auth-int" alone, or an empty
  // qop, no token matches and the error follows.
  while (start <= tokens.size()) {
    size_t comma = tokens.find(',', start);
    if (comma == std::string_view::npos) comma = tokens.size();
    if (ascii_lower(trim(tokens.substr(start, comma - start))) == "auth") return Status::Ok();
    start = comma + 1;
  }
  return InvalidArgument("Unsupported digest quality-of-protection");
}

Result<std::string> digest_authorization(std::string_view username, std::string_view password,
                                         const DigestChallenge& challenge, std::string_view method,
                                         std::string_view uri, std::string_view cnonce,
                                         uint32_t nonce_count) {
  KAVRO_RETURN_IF_ERROR(check_digest_challenge(challenge));
  const std::string& realm = challenge.at("realm");
  const std::string& nonce = challenge.at("nonce");
  // Once the check has passed, any qop lists auth, so the presence of qop alone picks the qop=auth
  // form.
  const bool auth = challenge.contains("qop");  // checked above: it offers auth
  // Nine bytes hold eight hex digits plus the terminator. A uint32_t never needs more than eight
  // digits, and 26 becomes "0000001a".
  char nc_digits[9];
  std::snprintf(nc_digits, sizeof(nc_digits), "%08x", nonce_count);
  const std::string nc = nc_digits;
  const std::string colon = ":";
  // HA1 and HA2 hash the raw values joined by ':'. Escaping applies only to the quoted header
  // text.
  const std::string ha1 =
      md5_hex(std::string(username) + colon + realm + colon + std::string(password));
  const std::string ha2 = md5_hex(std::string(method) + colon + std::string(uri));
  // With qop the response is MD5(HA1:nonce:nc:cnonce:auth:HA2), otherwise MD5(HA1:nonce:HA2).
  // Changing nc changes the response.
  const std::string response =
      auth
          ? md5_hex(ha1 + colon + nonce + colon + nc + colon + std::string(cnonce) + ":auth:" + ha2)
          : md5_hex(ha1 + colon + nonce + colon + ha2);
  // username, realm and nonce are escaped here. uri and cnonce are written as given. algorithm=MD5
  // is written even when the challenge named no algorithm.
  std::string out = "Digest username=\"" + escape_digest_value(username) + "\", realm=\"" +
                    escape_digest_value(realm) + "\", nonce=\"" + escape_digest_value(nonce) +
                    "\", uri=\"" + std::string(uri) + "\", algorithm=MD5";
  if (auth) out += ", qop=auth, nc=" + nc + ", cnonce=\"" + std::string(cnonce) + "\"";
  out += ", response=\"" + response + "\"";
  // opaque is echoed only when the challenge carried one, escaped, after the response.
  if (auto opaque = challenge.find("opaque"); opaque != challenge.end()) {
    out += ", opaque=\"" + escape_digest_value(opaque->second) + "\"";
  }
  return out;
}

}  // namespace kavro::webdav
