// base/encoding.cpp
// Base64 goes through OpenSSL's block coder, which neither checks the alphabet
// strictly nor removes padding; the checks and the padding count are done here.
#include "base/encoding.h"

#include <openssl/evp.h>

#include <cstdio>

namespace kavro {
namespace {

// "character '!'" for printable ASCII, "byte 0x0A" for anything else.
std::string describe_byte(unsigned char c) {
  char buf[32];
  if (c >= 0x20 && c < 0x7f) {
    std::snprintf(buf, sizeof buf, "character '%c'", c);
  } else {
    std::snprintf(buf, sizeof buf, "byte 0x%02X", c);
  }
  return buf;
}

bool is_base64_char(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Value of a hex digit, or -1.
int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

std::string percent_encode_keeping(std::string_view text, bool keep_slash) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (is_unreserved(c) || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0xf]);
    }
  }
  return out;
}

// OpenSSL's block functions take int lengths: feed them pieces well below that.
// A multiple of 3 input bytes encodes to whole groups; 4 text chars decode whole.
constexpr size_t kEncodeChunk = 3 * 1024 * 1024;
constexpr size_t kDecodeChunk = 4 * 1024 * 1024;

}  // namespace

std::string base64_encode(std::string_view bytes) {
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4 + 1);
  for (size_t pos = 0; pos < bytes.size(); pos += kEncodeChunk) {
    std::string_view piece = bytes.substr(pos, kEncodeChunk);
    size_t start = out.size();
    out.resize(start + (piece.size() + 2) / 3 * 4 + 1);  // +1: the coder's final NUL
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                            reinterpret_cast<const unsigned char*>(piece.data()),
                            static_cast<int>(piece.size()));
    out.resize(start + static_cast<size_t>(n));
  }
  return out;
}

Result<std::string> base64_decode(std::string_view text) {
  if (text.size() % 4 != 0) {
    return InvalidArgument("invalid Base64: length " + std::to_string(text.size()) +
                           " is not a multiple of 4");
  }
  // '=' may only end the text, once or twice.
  size_t padding = 0;
  if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '=') {
      if (i < text.size() - padding) {
        return InvalidArgument("invalid Base64: misplaced padding at offset " + std::to_string(i));
      }
    } else if (!is_base64_char(c)) {
      return InvalidArgument("invalid Base64: unexpected " + describe_byte(c) + " at offset " +
                             std::to_string(i));
    }
  }
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (size_t pos = 0; pos < text.size(); pos += kDecodeChunk) {
    std::string_view piece = text.substr(pos, kDecodeChunk);
    size_t start = out.size();
    out.resize(start + piece.size() / 4 * 3);
    int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data() + start),
                            reinterpret_cast<const unsigned char*>(piece.data()),
                            static_cast<int>(piece.size()));
    if (n < 0) return InvalidArgument("invalid Base64");  // not reached after the checks
    out.resize(start + static_cast<size_t>(n));
  }
  // The block coder turns each '=' into a zero byte; drop them.
  out.resize(out.size() - padding);
  return out;
}

std::string hex_encode(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char c : bytes) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0xf]);
  }
  return out;
}

Result<std::string> hex_decode(std::string_view text) {
  if (text.size() % 2 != 0) {
    return InvalidArgument("invalid hex: odd length " + std::to_string(text.size()));
  }
  std::string out;
  out.reserve(text.size() / 2);
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = hex_value(static_cast<unsigned char>(text[i]));
    int lo = hex_value(static_cast<unsigned char>(text[i + 1]));
    if (hi < 0 || lo < 0) {
      size_t bad = hi < 0 ? i : i + 1;
      return InvalidArgument("invalid hex: unexpected " +
                             describe_byte(static_cast<unsigned char>(text[bad])) + " at offset " +
                             std::to_string(bad));
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string percent_encode(std::string_view text) { return percent_encode_keeping(text, false); }

std::string percent_encode_path(std::string_view text) {
  return percent_encode_keeping(text, true);
}

Result<std::string> percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out.push_back(text[i]);
      continue;
    }
    int hi = i + 1 < text.size() ? hex_value(static_cast<unsigned char>(text[i + 1])) : -1;
    int lo = i + 2 < text.size() ? hex_value(static_cast<unsigned char>(text[i + 2])) : -1;
    if (hi < 0 || lo < 0) {
      return InvalidArgument("invalid percent-encoding at offset " + std::to_string(i));
    }
    out.push_back(static_cast<char>(hi << 4 | lo));
    i += 2;
  }
  return out;
}

}  // namespace kavro
