// webdav/canonical_json.h
// The canonical JSON text every hash of the WebDAV sync is taken over:
// compact, object members sorted by key in byte order at every depth, only
// the quotation mark, the backslash and control characters escaped (\b \t \n
// \f \r, others as \u00xx), everything else written as itself in UTF-8;
// integers in decimal, other numbers in their shortest round-trip form as the
// store writes them ("1.0", "1e-05", "1e+21"). Also the compact sorted text
// the remote files are written in. Pure functions; safe from any thread.
#pragma once

#include <string>

#include "base/json.h"

namespace kavro::webdav {

std::string canonical_json(const Json& value);

// SHA-256 of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256_hex(const std::string& bytes);

}  // namespace kavro::webdav
