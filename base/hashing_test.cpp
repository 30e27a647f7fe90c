// base/hashing_test.cpp
#include "base/hashing.h"

#include <gtest/gtest.h>

#include "base/encoding.h"
#include "testing/temp_dir.h"

namespace kavro {
namespace {

const std::string kAbc = "abc";
const std::string k448Bits = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const std::string kMillionA(1000000, 'a');

TEST(Digest, Sha256FipsVectors) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex(kAbc), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(sha256_hex(k448Bits),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(sha256_hex(kMillionA),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
  EXPECT_EQ(sha256(kAbc), *hex_decode(sha256_hex(kAbc)));
}

TEST(Digest, Sha1FipsVectors) {
  EXPECT_EQ(sha1_hex(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  EXPECT_EQ(sha1_hex(kAbc), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(sha1_hex(k448Bits), "84983e441c3bd26ebaae4aa1f95129e5e54670f1");
  EXPECT_EQ(sha1(kAbc).size(), 20u);
}

TEST(Digest, Md5Rfc1321Vectors) {
  EXPECT_EQ(md5_hex(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_hex("a"), "0cc175b9c0f1b6a831c399e269772661");
  EXPECT_EQ(md5_hex(kAbc), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5_hex("message digest"), "f96b697d7cb7938d525a2f31aaf161d0");
  EXPECT_EQ(md5(kAbc).size(), 16u);
}

TEST(Digest, BinaryInputWithNulBytes) {
  EXPECT_NE(sha256_hex(std::string("a\0b", 3)), sha256_hex("a"));
  EXPECT_EQ(digest(HashAlgorithm::kSha256, std::string("a\0b", 3)), sha256(std::string("a\0b", 3)));
}

struct HmacCase {
  std::string key;
  std::string data;
  std::string sha1;    // RFC 2202
  std::string sha256;  // RFC 4231
};

TEST(Hmac, Rfc2202AndRfc4231Vectors) {
  const std::string kLongKeyData = "Test Using Larger Than Block-Size Key - Hash Key First";
  const HmacCase kCases[] = {
      {std::string(20, '\x0b'), "Hi There", "b617318655057264e28bc0b6fb378c8ef146be00",
       "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
      {"Jefe", "what do ya want for nothing?", "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
       "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
      {std::string(20, '\xaa'), std::string(50, '\xdd'), "125d7342b9ac11cd91a39af48aa17b4f63f175d3",
       "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(hmac_sha1_hex(c.key, c.data), c.sha1) << c.data;
    EXPECT_EQ(hmac_sha256_hex(c.key, c.data), c.sha256) << c.data;
    EXPECT_EQ(hex_encode(hmac_sha256(c.key, c.data)), c.sha256);
  }
  // Keys longer than the block are hashed first; the RFCs use different lengths.
  EXPECT_EQ(hmac_sha1_hex(std::string(80, '\xaa'), kLongKeyData),
            "aa4ae5e15272d00e95705637ce8a3b55ed402112");
  EXPECT_EQ(hmac_sha256_hex(std::string(131, '\xaa'), kLongKeyData),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

TEST(Hmac, EmptyKeyAndMessage) {
  EXPECT_EQ(hmac_sha256_hex("", ""),
            "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
  EXPECT_EQ(hmac_sha1_hex("", ""), "fbdb1d1b18aa6c08324b7d64b71fb76370690e1d");
}

TEST(Hasher, PiecesGiveTheSameSumAndFinishStartsOver) {
  Hasher h(HashAlgorithm::kSha256);
  for (size_t pos = 0; pos < k448Bits.size(); pos += 7) h.update(k448Bits.substr(pos, 7));
  EXPECT_EQ(h.finish_hex(), sha256_hex(k448Bits));
  h.update(kAbc);
  EXPECT_EQ(h.finish_hex(), sha256_hex(kAbc));
  EXPECT_EQ(h.finish_hex(), sha256_hex(""));

  Hasher moved = std::move(h);
  moved.update("a");
  EXPECT_EQ(moved.finish(), sha256("a"));

  Hasher m(HashAlgorithm::kMd5);
  m.update("message ");
  m.update("digest");
  EXPECT_EQ(m.finish_hex(), "f96b697d7cb7938d525a2f31aaf161d0");
}

TEST(Sha256File, HashesWholeFilesAcrossReadPieces) {
  testing::TempDir dir;
  testing::write_file(dir / "empty", "");
  testing::write_file(dir / "abc", kAbc);
  // Bigger than one read piece, and not a multiple of it.
  std::string big(3 * (1 << 20) + 12345, 'x');
  for (size_t i = 0; i < big.size(); i += 4099) big[i] = static_cast<char>(i);
  testing::write_file(dir / "big", big);

  EXPECT_EQ(*sha256_file_hex(dir / "empty"), sha256_hex(""));
  EXPECT_EQ(*sha256_file_hex(dir / "abc"),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(*sha256_file_hex(dir / "big"), sha256_hex(big));
}

TEST(Sha256File, FailuresNameThePathAndTheOsError) {
  testing::TempDir dir;
  Result<std::string> missing = sha256_file_hex(dir / "missing.bin");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "cannot read " + (dir / "missing.bin").string() +
                                 ": No such file or directory (os error 2)");
  EXPECT_EQ(missing.status().code(), StatusCode::kNotFound);

  Result<std::string> folder = sha256_file_hex(dir.path());
  ASSERT_FALSE(folder.ok());
  EXPECT_EQ(folder.error(),
            "cannot read " + dir.path().string() + ": Is a directory (os error 21)");
}

}  // namespace
}  // namespace kavro
