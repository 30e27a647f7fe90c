// base/url.h
// Absolute URL parsing in the way browsers read addresses (the WHATWG URL
// rules) for what the program talks to: the http and https schemes in full
// (user info, host names, IPv4 and bracketed IPv6 hosts, port, path with its
// dot segments resolved, query, fragment), and any other scheme only as far as
// telling its name. Also the path-segment appending of the same rules.
// Pure functions and plain values; safe from any thread.
//
//   Result<Url> url = parse_url("https://me@dav.example.org:8443/dav/?x=1");
//   url->host == "dav.example.org"; url->port == 8443; url->path == "/dav/";
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace kavro {

struct Url {
  std::string scheme;                   // lower case, without ':'
  std::string username;                 // percent-encoded as in the text
  std::string password;                 // percent-encoded as in the text
  std::string host;                     // lower case; IPv6 in brackets; empty when none
  std::optional<uint16_t> port;         // absent for none or the scheme's default
  std::string path;                     // "/..." for http(s); the opaque rest for other schemes
  std::optional<std::string> query;     // without '?'
  std::optional<std::string> fragment;  // without '#'
  // False for a scheme whose path is opaque ("mailto:x"): no segments can
  // be appended.
  bool hierarchical = true;

  // The whole URL, without the fragment.
  std::string href() const;
  // The path, then '?' and the query when there is one.
  std::string path_and_query() const;
};

// Fails with "invalid URL: <reason>" for text that is not an absolute URL.
// An http(s) URL with an empty host parses (host ""), so a caller can name
// that fault itself.
Result<Url> parse_url(std::string_view text);

// Appends one path segment: a '/' and the segment with the C0 controls, DEL,
// space, '"', '#', '<', '>', '?', '`', '{', '}', '/', '%', '\' and every
// non-ASCII byte percent-encoded. The slash is written even when the path
// already ends in one, unless the path is exactly "/" (then it is replaced).
// A segment "." or ".." is not appended.
void append_path_segment(Url& url, std::string_view segment);

// True for a host that names this machine whatever the resolver says:
// "localhost" (in any case), a dotted-decimal IPv4 address of 127.0.0.0/8
// (four decimal numbers of at most 255 without leading zeros, which every
// address reader takes alike) and the IPv6 loopback "::1", bare or in
// brackets. Anything else, "localhost." and "127.1" included, is not.
bool is_loopback_host(std::string_view host);

}  // namespace kavro
