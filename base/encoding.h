// base/encoding.h
// Byte-to-text encodings: Base64 (standard alphabet, padded), lowercase hex and
// percent-encoding of URL parts. Decoders are strict and say what is wrong and
// where. Pure functions over caller-owned bytes; safe from any thread.
//
//   std::string text = base64_encode("foo");          // "Zm9v"
//   Result<std::string> bytes = base64_decode(text);  // "foo"
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace kavro {

// RFC 4648 Base64 with the standard alphabet and '=' padding.
std::string base64_encode(std::string_view bytes);
// Accepts only the padded standard form: no whitespace, no URL alphabet.
// Errors: "invalid Base64: length 5 is not a multiple of 4",
// "invalid Base64: unexpected character '!' at offset 3" (non-printable bytes
// appear as "byte 0x0A"),
// "invalid Base64: misplaced padding at offset 1".
Result<std::string> base64_decode(std::string_view text);

// Two lowercase hex digits per byte.
std::string hex_encode(std::string_view bytes);
// Accepts either case. Errors: "invalid hex: odd length 3",
// "invalid hex: unexpected character 'g' at offset 2".
Result<std::string> hex_decode(std::string_view text);

// Keeps the RFC 3986 unreserved set (A-Z a-z 0-9 - . _ ~) and writes every other
// byte as %XX with uppercase digits. For query values and single path segments.
std::string percent_encode(std::string_view text);
// The same, but '/' is also kept: for whole paths whose segments are separated
// by '/'.
std::string percent_encode_path(std::string_view text);
// Replaces each %XX by its byte; '+' stays '+'. Error:
// "invalid percent-encoding at offset 4".
Result<std::string> percent_decode(std::string_view text);

}  // namespace kavro
