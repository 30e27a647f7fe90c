// webdav/digest.h
// HTTP Digest access authentication (RFC 7616, MD5 only) as WebDAV servers
// ask for it: reading a challenge and writing the Authorization answer with
// the parameters in their fixed order. Pure functions apart from the cnonce,
// which the caller passes in; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

namespace kavro::webdav {

// Lower-case parameter name -> value (quotes removed).
using DigestChallenge = std::map<std::string, std::string>;

// The parameters of a "Digest ..." header value; nothing when the scheme is
// not Digest. Commas inside quotes do not split; a later duplicate wins.
std::optional<DigestChallenge> parse_digest_challenge(std::string_view header);

// Backslash and double quote escaped with a backslash.
std::string escape_digest_value(std::string_view text);

// 32 lower-case hexadecimal digits of the MD5 digest.
std::string md5_hex(std::string_view bytes);

// The Authorization value for one request. `cnonce` is used only with qop
// auth. Failures: "Digest challenge is missing realm", "Digest challenge is
// missing nonce", "Unsupported digest algorithm: <value>", "Unsupported
// digest quality-of-protection".
Result<std::string> digest_authorization(std::string_view username, std::string_view password,
                                         const DigestChallenge& challenge, std::string_view method,
                                         std::string_view uri, std::string_view cnonce);

}  // namespace kavro::webdav
