// framework/updater_signature_test.cpp
// minisign signatures made by the real minisign program, checked in both
// forms, with the trusted comment, and refused when anything was changed.
#include "framework/updater_signature.h"

#include <gtest/gtest.h>

#include "base/system_library_test_support.h"
#include "framework/sodium_library.h"
#include "framework/updater_test_fixture.h"
#include "manifest/app_config.h"
#include "testing/require_tools.h"

namespace kavro::framework {
namespace {

using kavro::testing::read_file;
using kavro::testing::TempDir;
using kavro::testing::write_file;

// Each test gets a fresh key pair and data file in its own temporary folder, and needs the
// minisign program to sign with.
class MinisignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    KAVRO_REQUIRE_PROGRAMS("minisign");
    keys_ = test::make_keys(temp_ / "keys");
    data_ = temp_ / "package.tar.gz";
    // The file is 300,003 bytes. That is larger than one read buffer's worth only in the
    // legacy-limit test, where a 1000-byte limit is exceeded.
    write_file(data_, std::string(300000, 'k') + "end");
  }

  // On a bad setting this records a failure and returns an empty key, so the test fails without
  // stopping.
  MinisignPublicKey key() const {
    Result<MinisignPublicKey> k = decode_minisign_public_key(keys_.setting());
    EXPECT_TRUE(k.ok()) << k.error();
    return k.value_or({});
  }

  // Parses the text minisign produced for data_. `legacy` selects the "Ed" form, and the comment
  // becomes the trusted comment.
  MinisignSignature signature(bool legacy, const std::string& comment = "timestamp:1") {
    Result<MinisignSignature> s =
        parse_minisign_signature(test::sign(keys_, data_, legacy, comment));
    EXPECT_TRUE(s.ok()) << s.error();
    return s.value_or({});
  }

  TempDir temp_;
  test::MinisignKeys keys_;
  std::filesystem::path data_;
};

TEST_F(MinisignTest, BothFormsVerifyFromMemoryAndFromAFile) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    // The tab in the comment shows the trusted comment is kept whole, byte for byte.
    MinisignSignature sig = signature(legacy, "file:package.tar.gz\tv1.2.0");
    EXPECT_EQ(sig.prehashed, !legacy);
    EXPECT_EQ(sig.trusted_comment, "file:package.tar.gz\tv1.2.0");
    // Checks the same signature over the contents in memory and through the piecewise file reader;
    // both paths must accept it.
    EXPECT_TRUE(verify_minisign(key(), sig, read_file(data_)).ok());
    EXPECT_TRUE(verify_minisign_file(key(), sig, data_).ok());
  }
}

TEST_F(MinisignTest, ChangedDataIsRefused) {
  for (bool legacy : {false, true}) {
    MinisignSignature sig = signature(legacy);
    // One appended byte keeps the key id matching, so the refusal must come from the first
    // signature check in both forms.
    write_file(temp_ / "other", read_file(data_) + "!");
    Status s = verify_minisign_file(key(), sig, temp_ / "other");
    EXPECT_EQ(s.code(), StatusCode::kPermissionDenied);
    EXPECT_EQ(s.message(), "the signature does not match the data");
  }
  // A legacy signature needs the whole file in memory, within its limit.
  EXPECT_EQ(verify_minisign_file(key(), signature(true), data_, 1000).message(),
            "the file is too large for a legacy signature");
}

TEST_F(MinisignTest, AnotherKeysSignatureIsRefused) {
  test::MinisignKeys other = test::make_keys(temp_ / "other-keys");
  // The other key's signature must parse; only verification against the trusted key may fail.
  MinisignSignature sig = parse_minisign_signature(test::sign(other, data_)).value();
  Status s = verify_minisign_file(key(), sig, data_);
  EXPECT_EQ(s.message(), "the signature was made with key " + minisign_key_id_text(sig.key_id) +
                             ", not with the trusted key " + minisign_key_id_text(key().key_id));
}

TEST_F(MinisignTest, AChangedTrustedCommentIsRefused) {
  std::string text = test::sign(keys_, data_, false, "version 1.2.0");
  const size_t at = text.find("version 1.2.0");
  ASSERT_NE(at, std::string::npos);
  // 13 is the length of "version 1.2.0". The replacement keeps the line layout, so parsing
  // succeeds and only the global signature check can refuse it.
  text.replace(at, 13, "version 9.9.9");
  MinisignSignature sig = parse_minisign_signature(text).value();
  EXPECT_EQ(verify_minisign_file(key(), sig, data_).message(),
            "the trusted comment is not signed by the trusted key");
}

// A library that cannot be opened, or is not libsodium, is named; the check
// then fails with that reason, so nothing unchecked is taken.
TEST(MinisignParsing, AMissingOrForeignLibraryIsNamed) {
  // The loader must name its failures, for example when the library lacks crypto_generichash. The
  // real library must then load.
  expect_loader_names_its_failures(load_sodium_library, "The signature library",
                                   "crypto_generichash");
  EXPECT_TRUE(sodium_library().ok()) << sodium_library().status().message();
}

TEST(MinisignParsing, MalformedTextsSayWhatIsWrong) {
  const struct {
    std::string text;
    std::string error;
  } signatures[] = {
      {"", "invalid minisign signature: expected 4 lines, found 0"},
      {"untrusted comment: x\nAAAA\ntrusted comment: y\n",
       "invalid minisign signature: expected 4 lines, found 3"},
      {"comment: x\nAAAA\ntrusted comment: y\nAAAA\n",
       "invalid minisign signature: the first line is not an untrusted comment"},
      {"untrusted comment: x\nAAAA\ncomment: y\nAAAA\n",
       "invalid minisign signature: the third line is not a trusted comment"},
      {"untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n",
       "invalid minisign signature: the signature is 3 bytes, not 74"},
      {"untrusted comment: x\n!!!!\ntrusted comment: y\nAAAA\n",
       "invalid minisign signature: invalid Base64: unexpected character '!' at offset 0"},
  };
  // Each malformed text must give exactly its message. The failures cover the line count, the
  // comment prefixes, the decoded length and base64 itself.
  for (const auto& s : signatures) {
    EXPECT_EQ(parse_minisign_signature(s.text).status().message(), s.error) << s.text;
  }
  // "not base64!" has 11 characters, so the length rule fails before any character is looked at.
  EXPECT_EQ(decode_minisign_public_key("not base64!").status().message(),
            "invalid minisign public key: invalid Base64: length 11 is not a multiple of 4");
  // Three lines are refused whatever they contain, because only one or two are accepted.
  EXPECT_EQ(parse_minisign_public_key("a\nb\nc").status().message(),
            "invalid minisign public key: expected an untrusted comment line and a key line");
  EXPECT_EQ(parse_minisign_public_key("AAAA").status().message(),
            "invalid minisign public key: the key is 3 bytes, not 42");
}

TEST(MinisignParsing, TheConfiguredKeyIsAMinisignPublicKey) {
  // Pins the configured key's encoded length and its key id, so any change to the built-in key
  // shows up here.
  EXPECT_EQ(std::string_view(manifest::kUpdatePublicKey).size(), 152u);
  Result<MinisignPublicKey> key = decode_minisign_public_key(manifest::kUpdatePublicKey);
  ASSERT_TRUE(key.ok()) << key.error();
  EXPECT_EQ(minisign_key_id_text(key->key_id), "51A66C6E2D9A2E38");
}

}  // namespace
}  // namespace kavro::framework
