// base/encoding_test.cpp
#include "base/encoding.h"

#include <gtest/gtest.h>

namespace kavro {
namespace {

struct Vector {
  std::string bytes;
  std::string text;
};

// RFC 4648, section 10.
const Vector kBase64Vectors[] = {
    {"", ""},
    {"f", "Zg=="},
    {"fo", "Zm8="},
    {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="},
    {"fooba", "Zm9vYmE="},
    {"foobar", "Zm9vYmFy"},
};

TEST(Base64, Rfc4648VectorsBothWays) {
  for (const auto& v : kBase64Vectors) {
    EXPECT_EQ(base64_encode(v.bytes), v.text) << v.bytes;
    Result<std::string> decoded = base64_decode(v.text);
    ASSERT_TRUE(decoded.ok()) << v.text << ": " << decoded.error();
    EXPECT_EQ(*decoded, v.bytes);
  }
}

TEST(Base64, AllByteValuesAndEveryTailLengthRoundTrip) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) bytes.push_back(static_cast<char>(i));
  for (size_t len = 250; len <= 256; ++len) {
    std::string part = bytes.substr(0, len);
    EXPECT_EQ(*base64_decode(base64_encode(part)), part) << len;
  }
  EXPECT_EQ(base64_encode("\xfb\xff"), "+/8=");
}

TEST(Base64, LargeInputCrossesTheCoderChunksIntact) {
  std::string bytes(7 * 1024 * 1024 + 1, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 31 + i / 977);
  std::string text = base64_encode(bytes);
  EXPECT_EQ(text.size(), (bytes.size() + 2) / 3 * 4);
  EXPECT_EQ(*base64_decode(text), bytes);
}

TEST(Base64, DecodeRejectsBadInputWithItsReason) {
  const struct {
    std::string text;
    std::string error;
  } kCases[] = {
      {"Zm9", "invalid Base64: length 3 is not a multiple of 4"},
      {"Zm9v\n", "invalid Base64: length 5 is not a multiple of 4"},
      {"Zm!v", "invalid Base64: unexpected character '!' at offset 2"},
      {"Zm9v Zm8", "invalid Base64: unexpected character ' ' at offset 4"},
      {"Zm9\nZm9v", "invalid Base64: unexpected byte 0x0A at offset 3"},
      {"Zm-_", "invalid Base64: unexpected character '-' at offset 2"},
      {"Z=9v", "invalid Base64: misplaced padding at offset 1"},
      {"Zm9v====", "invalid Base64: misplaced padding at offset 4"},
      {"Z===", "invalid Base64: misplaced padding at offset 1"},
      {"Zg==Zm9v", "invalid Base64: misplaced padding at offset 2"},
  };
  for (const auto& c : kCases) {
    Result<std::string> r = base64_decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_EQ(r.status().code(), StatusCode::kInvalidArgument);
  }
}

TEST(Hex, EncodesLowercaseAndDecodesEitherCase) {
  EXPECT_EQ(hex_encode(""), "");
  EXPECT_EQ(hex_encode(std::string("\x00\x01\xab\xff", 4)), "0001abff");
  EXPECT_EQ(*hex_decode("0001abff"), std::string("\x00\x01\xab\xff", 4));
  EXPECT_EQ(*hex_decode("DEADbeef"), "\xde\xad\xbe\xef");
}

TEST(Hex, DecodeRejectsBadInputWithItsReason) {
  const struct {
    std::string text;
    std::string error;
  } kCases[] = {
      {"abc", "invalid hex: odd length 3"},
      {"abgd", "invalid hex: unexpected character 'g' at offset 2"},
      {"a g0", "invalid hex: unexpected character ' ' at offset 1"},
      {"0x12", "invalid hex: unexpected character 'x' at offset 1"},
      {std::string("\xc3\xa9", 2), "invalid hex: unexpected byte 0xC3 at offset 0"},
  };
  for (const auto& c : kCases) {
    Result<std::string> r = hex_decode(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(PercentEncoding, KeepsOnlyTheUnreservedSet) {
  const struct {
    std::string text;
    std::string encoded;
    std::string path_encoded;
  } kCases[] = {
      {"AZaz09-._~", "AZaz09-._~", "AZaz09-._~"},
      {"a b+c", "a%20b%2Bc", "a%20b%2Bc"},
      {"/dav/My Notes/a.md", "%2Fdav%2FMy%20Notes%2Fa.md", "/dav/My%20Notes/a.md"},
      {"?&=#%:@", "%3F%26%3D%23%25%3A%40", "%3F%26%3D%23%25%3A%40"},
      {"\xe4\xbc\x9a\xe8\xae\xae", "%E4%BC%9A%E8%AE%AE", "%E4%BC%9A%E8%AE%AE"},
      {std::string("\x00\x7f", 2), "%00%7F", "%00%7F"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(percent_encode(c.text), c.encoded);
    EXPECT_EQ(percent_encode_path(c.text), c.path_encoded);
    EXPECT_EQ(*percent_decode(c.encoded), c.text);
    EXPECT_EQ(*percent_decode(c.path_encoded), c.text);
  }
}

TEST(PercentEncoding, DecodeAcceptsLowercaseAndLeavesPlusAlone) {
  EXPECT_EQ(*percent_decode("a%2fb+c%e4%BC%9a"), "a/b+c\xe4\xbc\x9a");
}

TEST(PercentEncoding, DecodeRejectsBrokenEscapes) {
  for (std::string text : {"50%", "a%2", "%zz", "ab%g1"}) {
    Result<std::string> r = percent_decode(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error(), "invalid percent-encoding at offset " + std::to_string(text.find('%')));
  }
}

}  // namespace
}  // namespace kavro
