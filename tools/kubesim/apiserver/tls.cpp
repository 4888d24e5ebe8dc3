/*
 * Generates a P-256 key and an X.509 certificate signed with that same key, and returns both as
 * PEM text. The fields are filled in first, the extensions next and the signature last, since the
 * signature covers everything set before it. OpenSSL objects sit in unique_ptr aliases, so an
 * early return with an error frees them.
 */
#include "tools/kubesim/apiserver/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace quarvel::tools::kubesim {
namespace {

template <typename T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

Error SslError(std::string_view what) {
  char buf[256] = {};
  // Takes the oldest entry off OpenSSL's error queue; text too long for the buffer is cut but
  // still null-terminated.
  ERR_error_string_n(ERR_get_error(), buf, sizeof(buf));
  return Errorf("tls: {}: {}", what, buf);
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  // The bytes belong to the BIO and carry no terminating null, so they are copied by length while
  // the BIO is alive.
  return std::string(data, size_t(n));
}

// The certificate is both issuer and subject of the context, and "hash" is computed from its
// public key, so the key must be set before this runs. X509_add_ext stores a copy, which is why
// `ext` is still freed here.
bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

Result<CertificatePem> MakeSelfSignedCertificate(const std::vector<std::string>& dns_names) {
  std::string names = "IP:127.0.0.1,IP:::1,DNS:localhost";
  // With {"svc.ns.svc"} the list ends in ",DNS:localhost,DNS:svc.ns.svc".
  for (const std::string& n : dns_names) names += ",DNS:" + n;
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) return SslError("generate key");
  CertPtr cert(X509_new());
  if (!cert) return SslError("new certificate");
  // The field counts from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  unsigned char serial[16];
  RAND_bytes(serial, sizeof(serial));
  // With the top bit clear, the serial needs no extra zero byte in DER and fits in 16 bytes.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof(serial), nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get()));
  BN_free(bn);
  // Starting an hour back leaves room for a client whose clock runs behind.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 365);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quarvel"), -1,
                             -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("kubesim"), -1,
                             -1, 0);
  X509_set_issuer_name(cert.get(), name);
  if (!AddExtension(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      !AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment,keyCertSign") ||
      !AddExtension(cert.get(), NID_ext_key_usage, "serverAuth") ||
      !AddExtension(cert.get(), NID_subject_key_identifier, "hash") ||
      !AddExtension(cert.get(), NID_subject_alt_name, names.c_str())) {
    return SslError("certificate extensions");
  }
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return SslError("sign certificate");

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!PEM_write_bio_X509(cert_bio.get(), cert.get()) ||
      !PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr)) {
    return SslError("write PEM");
  }
  return CertificatePem{BioText(cert_bio.get()), BioText(key_bio.get())};
}

}  // namespace quarvel::tools::kubesim
