// testing/test_ca.cpp
// OpenSSL 3: EC keys, X509v3 extensions, PEM in memory buffers.
#include "testing/test_ca.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

#include "base/atomic_file.h"

namespace kavro::testing {
namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;

Status ssl_error(const char* what) { return Error(std::string("test CA: ") + what + " failed"); }

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

bool add_ext(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// An unsigned certificate for `key`, issued by `issuer` (itself when null).
Result<Cert> make_cert(EVP_PKEY* key, const std::string& common_name, X509* issuer) {
  Cert cert(X509_new());
  if (!cert) return ssl_error("X509_new");
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof serial);
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                             reinterpret_cast<const unsigned char*>(common_name.c_str()), -1, -1,
                             0);
  X509_set_issuer_name(cert.get(), issuer ? X509_get_subject_name(issuer) : name);
  return cert;
}

Result<std::string> key_pem(EVP_PKEY* key) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_PrivateKey(bio.get(), key, nullptr, nullptr, 0, nullptr, nullptr)) {
    return ssl_error("PEM_write_bio_PrivateKey");
  }
  return bio_text(bio.get());
}

Result<std::string> cert_pem(X509* cert) {
  Bio bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(bio.get(), cert)) return ssl_error("PEM_write_bio_X509");
  return bio_text(bio.get());
}

Result<PKey> read_key(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  PKey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
  if (!key) return ssl_error("PEM_read_bio_PrivateKey");
  return key;
}

Result<Cert> read_cert(const std::string& pem) {
  Bio bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())));
  Cert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return ssl_error("PEM_read_bio_X509");
  return cert;
}

}  // namespace

Result<TestCa> TestCa::create() {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return ssl_error("EVP_EC_gen");
  KAVRO_ASSIGN_OR_RETURN(Cert cert, make_cert(key.get(), "Kavro Test CA", nullptr));
  if (!add_ext(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !add_ext(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign") ||
      !add_ext(cert.get(), cert.get(), NID_subject_key_identifier, "hash")) {
    return ssl_error("CA extensions");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return ssl_error("X509_sign");
  TestCa ca;
  KAVRO_ASSIGN_OR_RETURN(ca.ca_.certificate_pem, cert_pem(cert.get()));
  KAVRO_ASSIGN_OR_RETURN(ca.ca_.private_key_pem, key_pem(key.get()));
  return ca;
}

Result<TestCertificate> TestCa::issue(const std::vector<std::string>& names) const {
  KAVRO_ASSIGN_OR_RETURN(PKey ca_key, read_key(ca_.private_key_pem));
  KAVRO_ASSIGN_OR_RETURN(Cert ca_cert, read_cert(ca_.certificate_pem));
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return ssl_error("EVP_EC_gen");
  std::string san;
  for (const std::string& n : names) {
    bool ip = n.find_first_not_of("0123456789.") == std::string::npos || n.find(':') != n.npos;
    san += (san.empty() ? "" : ",") + std::string(ip ? "IP:" : "DNS:") + n;
  }
  KAVRO_ASSIGN_OR_RETURN(Cert cert, make_cert(key.get(), names.empty() ? "test" : names[0],
                                              ca_cert.get()));
  if ((!san.empty() && !add_ext(cert.get(), ca_cert.get(), NID_subject_alt_name, san)) ||
      !add_ext(cert.get(), ca_cert.get(), NID_basic_constraints, "critical,CA:FALSE") ||
      !add_ext(cert.get(), ca_cert.get(), NID_ext_key_usage, "serverAuth") ||
      !add_ext(cert.get(), ca_cert.get(), NID_authority_key_identifier, "keyid:always")) {
    return ssl_error("certificate extensions");
  }
  if (X509_sign(cert.get(), ca_key.get(), EVP_sha256()) == 0) return ssl_error("X509_sign");
  TestCertificate out;
  KAVRO_ASSIGN_OR_RETURN(out.certificate_pem, cert_pem(cert.get()));
  KAVRO_ASSIGN_OR_RETURN(out.private_key_pem, key_pem(key.get()));
  return out;
}

Status TestCa::write_ca_file(const std::filesystem::path& path) const {
  return atomic_write(path, ca_.certificate_pem);
}

}  // namespace kavro::testing
