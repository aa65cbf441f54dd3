/*
 * Creates a key pair and a self-signed X.509 certificate in memory and saves each as its own PEM
 * file. make_cert fills in the certificate, signs it, then hands certificate and key in turn to
 * write_pem. A failed signature or write throws std::runtime_error. The serial counter is a plain
 * static, so calls must not overlap.
 */
#include "tls/certs.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <stdexcept>

namespace {

constexpr int RSA_BITS = 2048;
constexpr long HOUR = 3600;

// Writes x when it is non-null, otherwise k, unencrypted because no cipher is given.
void write_pem(const std::string &path, X509 *x, EVP_PKEY *k) {
  FILE *f = std::fopen(path.c_str(), "w");
  if (f == nullptr) throw std::runtime_error("cannot write " + path);
  const int ok = x != nullptr ? PEM_write_X509(f, x) : PEM_write_PrivateKey(f, k, nullptr, nullptr, 0, nullptr, nullptr);
  std::fclose(f);
  if (ok != 1) throw std::runtime_error("cannot write " + path);
}

}  // namespace

cert_files make_cert(const std::string &dir, const std::string &stem, cert_key kind,
                     const std::vector<std::string> &sans, const std::string &cn, long valid_seconds) {
  static long serial = 1;
  EVP_PKEY *k = kind == cert_key::rsa ? EVP_RSA_gen(RSA_BITS) : EVP_EC_gen("P-256");
  X509 *x = X509_new();
  // The field counts from zero: 2 means X.509 v3, which extensions need.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), serial++);
  X509_gmtime_adj(X509_getm_notBefore(x), -HOUR);
  X509_gmtime_adj(X509_getm_notAfter(x), valid_seconds);
  X509_set_pubkey(x, k);
  X509_NAME *name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char *>(cn.c_str()), -1,
                             -1, 0);
  X509_set_issuer_name(x, name);
  if (!sans.empty()) {
    std::string list;
    // {"a.test", "*.a.test"} becomes "DNS:a.test,DNS:*.a.test".
    for (const std::string &san : sans) list += (list.empty() ? "DNS:" : ",DNS:") + san;
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
    X509_EXTENSION *ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, list.c_str());
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers the names, dates and extension, so it comes after them.
  if (X509_sign(x, k, EVP_sha256()) <= 0) throw std::runtime_error("cannot sign " + stem);
  const cert_files files{dir + "/" + stem + ".crt", dir + "/" + stem + ".key"};
  write_pem(files.cert, x, nullptr);
  write_pem(files.key, nullptr, k);
  X509_free(x);
  EVP_PKEY_free(k);
  return files;
}
