// base/hashing.h
// Message digests (MD5, SHA-1, SHA-256) and HMACs (SHA-1, SHA-256) through
// OpenSSL 3, as raw bytes or lowercase hex, plus a streaming Hasher and the
// SHA-256 of a file read in pieces. The free functions are pure and safe from
// any thread; one Hasher belongs to one thread at a time.
//
//   std::string id = sha256_hex("abc");  // "ba7816bf...f20015ad"
//   Result<std::string> sum = sha256_file_hex(download_path);
//
// OpenSSL failing to compute a digest means a broken installation (for example
// MD5 disabled by a FIPS-only configuration); the process then aborts with a
// message instead of returning a wrong sum.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

namespace kavro {

enum class HashAlgorithm { kMd5, kSha1, kSha256 };

// Raw digest bytes (16, 20 or 32).
std::string digest(HashAlgorithm algorithm, std::string_view data);
std::string md5(std::string_view data);
std::string sha1(std::string_view data);
std::string sha256(std::string_view data);
// The same as lowercase hex.
std::string md5_hex(std::string_view data);
std::string sha1_hex(std::string_view data);
std::string sha256_hex(std::string_view data);

// Raw HMAC bytes (20 or 32); any key length.
std::string hmac_sha1(std::string_view key, std::string_view data);
std::string hmac_sha256(std::string_view key, std::string_view data);
std::string hmac_sha1_hex(std::string_view key, std::string_view data);
std::string hmac_sha256_hex(std::string_view key, std::string_view data);

// A digest fed in pieces, e.g. while a download is written:
//   Hasher h(HashAlgorithm::kSha256);
//   h.update(chunk); ...
//   std::string hex = h.finish_hex();
// After finish the Hasher starts over, empty. A moved-from Hasher may only be
// assigned to or destroyed.
class Hasher {
 public:
  explicit Hasher(HashAlgorithm algorithm);
  ~Hasher();
  Hasher(Hasher&&) noexcept;
  Hasher& operator=(Hasher&&) noexcept;

  void update(std::string_view data);
  std::string finish();  // raw bytes
  std::string finish_hex();

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};

// SHA-256 of a whole file as lowercase hex, read in 1 MiB pieces. Error:
// "cannot read <path>: No such file or directory (os error 2)".
Result<std::string> sha256_file_hex(const std::filesystem::path& path);

}  // namespace kavro
