// webdav/digest.h
// HTTP Digest access authentication (RFC 7616, with MD5 only) as WebDAV
// servers ask for it: splitting a WWW-Authenticate value into its challenges,
// reading a Digest challenge, and writing the
// Authorization answer with the parameters in their fixed order. Pure
// functions apart from the cnonce, which the caller passes in; safe from any
// thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace kavro::webdav {

// Lower-case parameter name -> value (quotes removed).
using DigestChallenge = std::map<std::string, std::string>;

// The parameters of a "Digest ..." header value; nothing when the scheme is
// not Digest. Commas inside quotes do not split; a later duplicate wins.
std::optional<DigestChallenge> parse_digest_challenge(std::string_view header);

// The challenges of one WWW-Authenticate value, each as its own text
// ("Digest realm=..., nonce=...", "Basic realm=..."): a value may hold several
// (RFC 9110 section 11.6.1). A comma outside quotes followed by a scheme name
// (a token not followed by '=') starts the next challenge.
std::vector<std::string> split_challenges(std::string_view header);

// Backslash and double quote escaped with a backslash.
std::string escape_digest_value(std::string_view text);

// 32 lower-case hexadecimal digits of the MD5 digest.
std::string md5_hex(std::string_view bytes);

// Whether the challenge can be answered; the failures of digest_authorization.
Status check_digest_challenge(const DigestChallenge& challenge);

// The Authorization value for one request, always with algorithm=MD5. With
// qop auth it carries `cnonce` and `nonce_count` (the how-many-th answer with
// this nonce, written as 8 hexadecimal digits). Failures: "Digest challenge
// is missing realm", "Digest challenge is missing nonce", "Unsupported digest
// algorithm: <value as received>" for any algorithm but MD5 (SHA-256 and
// MD5-sess among them), "Unsupported digest quality-of-protection".
Result<std::string> digest_authorization(std::string_view username, std::string_view password,
                                         const DigestChallenge& challenge, std::string_view method,
                                         std::string_view uri, std::string_view cnonce,
                                         uint32_t nonce_count = 1);

}  // namespace kavro::webdav
