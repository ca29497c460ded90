/*
 * Builds a throwaway TLS identity with OpenSSL, writes it out as two PEM files and puts the same
 * certificate into a client context as its trust anchor. Checked steps go through one helper that
 * throws. The directory and the context belong to the object as soon as they exist, so a set-up
 * that throws halfway still has them released by the destructor.
 */
#include "loadgen/tls.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>

namespace loadgen {

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("TLS set-up: ") + what);
}

}  // namespace

std::unique_ptr<TlsSetup> TlsSetup::make() {
  std::unique_ptr<TlsSetup> t(new TlsSetup);
  std::string pattern = (std::filesystem::temp_directory_path() / "loadgen-tls-XXXXXX").string();
  // mkdtemp fills in the X's in place, so the name is real only after it; dir_ stays empty on
  // failure and nothing is removed.
  check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
  t->dir_ = pattern;
  t->certFile_ = t->dir_ + "/cert.pem";
  t->keyFile_ = t->dir_ + "/key.pem";

  EVP_PKEY* key = EVP_EC_gen("P-256");
  check(key != nullptr, "key");
  X509* cert = X509_new();
  check(cert != nullptr, "certificate");
  // Versions count from zero: 2 is X.509 v3, which extensions need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 7L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("loadgen"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_set_pubkey(cert, key);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  // A numeric host is matched against IP entries here, not against the CN.
  X509_EXTENSION* san = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  check(san != nullptr && X509_add_ext(cert, san, -1) == 1, "subjectAltName");
  // X509_add_ext stored a copy.
  X509_EXTENSION_free(san);
  check(X509_sign(cert, key, EVP_sha256()) > 0, "signature");

  FILE* f = std::fopen(t->certFile_.c_str(), "w");
  // fclose counts too: buffered bytes may fail to reach the disk only then.
  check(f != nullptr && PEM_write_X509(f, cert) == 1 && std::fclose(f) == 0, "certificate file");
  f = std::fopen(t->keyFile_.c_str(), "w");
  check(f != nullptr && PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1 &&
            std::fclose(f) == 0,
        "key file");

  t->client_ = SSL_CTX_new(TLS_client_method());
  check(t->client_ != nullptr, "client context");
  // The store takes its own reference, so cert can be freed below.
  check(X509_STORE_add_cert(SSL_CTX_get_cert_store(t->client_), cert) == 1, "trust");
  SSL_CTX_set_verify(t->client_, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_mode(t->client_, SSL_MODE_RELEASE_BUFFERS);
  X509_free(cert);
  EVP_PKEY_free(key);
  return t;
}

TlsSetup::~TlsSetup() {
  if (client_) SSL_CTX_free(client_);
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

}  // namespace loadgen
