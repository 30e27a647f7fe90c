// base/hashing.cpp
// The only file that talks to OpenSSL's digest and MAC interfaces. One-shot
// sums use EVP_Q_digest/EVP_Q_mac (no handles); the streaming Hasher owns one
// EVP_MD_CTX through a unique_ptr.
#include "base/hashing.h"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"
#include "base/os_error.h"
#include "base/unique_fd.h"

namespace kavro {
namespace {

[[noreturn]] void die(const char* what) {
  char reason[256];
  ERR_error_string_n(ERR_get_error(), reason, sizeof reason);
  std::fprintf(stderr, "kavro: OpenSSL %s failed: %s\n", what, reason);
  std::abort();
}

const char* digest_name(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::kMd5:
      return "MD5";
    case HashAlgorithm::kSha1:
      return "SHA1";
    case HashAlgorithm::kSha256:
      return "SHA256";
  }
  return "SHA256";
}

const EVP_MD* digest_method(HashAlgorithm algorithm) {
  switch (algorithm) {
    case HashAlgorithm::kMd5:
      return EVP_md5();
    case HashAlgorithm::kSha1:
      return EVP_sha1();
    case HashAlgorithm::kSha256:
      return EVP_sha256();
  }
  return EVP_sha256();
}

std::string hmac(const char* digest, std::string_view key, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t out_len = 0;
  // EVP_Q_mac wants a non-null key pointer even for an empty key.
  static const unsigned char kNoKey = 0;
  const void* key_ptr = key.empty() ? &kNoKey : static_cast<const void*>(key.data());
  if (EVP_Q_mac(nullptr, "HMAC", nullptr, digest, nullptr, key_ptr, key.size(),
                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, sizeof out,
                &out_len) == nullptr) {
    die("HMAC");
  }
  return std::string(reinterpret_cast<const char*>(out), out_len);
}

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

std::string digest(HashAlgorithm algorithm, std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  size_t out_len = 0;
  if (!EVP_Q_digest(nullptr, digest_name(algorithm), nullptr, data.data(), data.size(), out,
                    &out_len)) {
    die("digest");
  }
  return std::string(reinterpret_cast<const char*>(out), out_len);
}

std::string md5(std::string_view data) { return digest(HashAlgorithm::kMd5, data); }
std::string sha1(std::string_view data) { return digest(HashAlgorithm::kSha1, data); }
std::string sha256(std::string_view data) { return digest(HashAlgorithm::kSha256, data); }
std::string md5_hex(std::string_view data) { return hex_encode(md5(data)); }
std::string sha1_hex(std::string_view data) { return hex_encode(sha1(data)); }
std::string sha256_hex(std::string_view data) { return hex_encode(sha256(data)); }

std::string hmac_sha1(std::string_view key, std::string_view data) {
  return hmac("SHA1", key, data);
}
std::string hmac_sha256(std::string_view key, std::string_view data) {
  return hmac("SHA256", key, data);
}
std::string hmac_sha1_hex(std::string_view key, std::string_view data) {
  return hex_encode(hmac_sha1(key, data));
}
std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  return hex_encode(hmac_sha256(key, data));
}

struct Hasher::Ctx {
  const EVP_MD* method;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md;

  void start() {
    if (EVP_DigestInit_ex2(md.get(), method, nullptr) != 1) die("digest start");
  }
};

Hasher::Hasher(HashAlgorithm algorithm)
    : ctx_(new Ctx{digest_method(algorithm),
                   std::unique_ptr<EVP_MD_CTX, MdCtxFree>(EVP_MD_CTX_new())}) {
  if (!ctx_->md) die("digest allocation");
  ctx_->start();
}

Hasher::~Hasher() = default;
Hasher::Hasher(Hasher&&) noexcept = default;
Hasher& Hasher::operator=(Hasher&&) noexcept = default;

void Hasher::update(std::string_view data) {
  if (EVP_DigestUpdate(ctx_->md.get(), data.data(), data.size()) != 1) die("digest update");
}

std::string Hasher::finish() {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int out_len = 0;
  if (EVP_DigestFinal_ex(ctx_->md.get(), out, &out_len) != 1) die("digest finish");
  ctx_->start();
  return std::string(reinterpret_cast<const char*>(out), out_len);
}

std::string Hasher::finish_hex() { return hex_encode(finish()); }

Result<std::string> sha256_file_hex(const std::filesystem::path& path) {
  UniqueFd fd(retry_on_eintr([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (fd.get() < 0) return os_error(errno).with_prefix("cannot read " + path.string() + ": ");
  Hasher hasher(HashAlgorithm::kSha256);
  std::string buffer(1 << 20, '\0');
  for (;;) {
    ssize_t n = retry_on_eintr([&] { return ::read(fd.get(), buffer.data(), buffer.size()); });
    if (n < 0) return os_error(errno).with_prefix("cannot read " + path.string() + ": ");
    if (n == 0) break;
    hasher.update(std::string_view(buffer.data(), static_cast<size_t>(n)));
  }
  return hasher.finish_hex();
}

}  // namespace kavro
