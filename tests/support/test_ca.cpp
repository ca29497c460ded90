/*
 * Creates a throwaway certificate authority and a server certificate signed by it, and writes them
 * as PEM files into a fresh temporary directory. TestCa::make drives the steps: generate a key,
 * build and sign the CA certificate, do the same for the server with the CA as issuer, then write
 * the files. Each OpenSSL result goes through check, which turns a failure into an exception,
 * while Key and Cert free their objects on the way out.
 */
#include "support/test_ca.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace vostrel::test {
namespace {

// The free function is a template argument, so the deleter holds no state and the unique_ptr stays
// as small as a plain pointer.
template <class T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using Key = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test CA: ") + what);
}

// Directories made here go away when the process exits.
class TempDirs {
 public:
  ~TempDirs() {
    for (const auto& d : dirs_) {
      // The error_code overload reports failures without throwing; an exception leaving this
      // destructor would end the process.
      std::error_code ec;
      std::filesystem::remove_all(d, ec);
    }
  }
  std::string make() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vostrel-ca-XXXXXX").string();
    // mkdtemp replaces the X's in place and creates the directory, so pattern holds the real path
    // afterwards.
    check(mkdtemp(pattern.data()) != nullptr, "mkdtemp");
    // Only the list needs the lock, as mkdtemp already gives concurrent callers different names.
    std::lock_guard lock(mu_);
    dirs_.push_back(pattern);
    return pattern;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> dirs_;
};

Key newKey() {
  Key key(EVP_EC_gen("P-256"));
  check(key != nullptr, "key generation");
  return key;
}

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context supplies the certificates from which "hash" and "keyid:always" are computed. The
  // subject's public key must therefore be set already, and the issuer must carry its own key
  // identifier.
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext is freed in either case, and before check can throw.
  const bool added = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  check(added, "add extension");
}

// A certificate for `key` named `commonName`, signed by `issuerKey` (self-signed when
// `issuer` is null), with the given extensions.
Cert newCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey,
             const std::vector<std::pair<int, const char*>>& extensions) {
  Cert cert(X509_new());
  check(cert != nullptr, "X509_new");
  // The field counts from zero: 2 means X.509 version 3, the one that allows extensions.
  check(X509_set_version(cert.get(), 2) == 1, "version");
  unsigned char serial[16];
  check(RAND_bytes(serial, sizeof serial) == 1, "serial");
  serial[0] &= 0x7F;  // positive
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  check(bn != nullptr && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr,
        "serial");
  BN_free(bn);
  // Starting an hour in the past tolerates clocks that differ a little; the end is seven days
  // ahead.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 7L * 24 * 3600);
  X509_NAME* name = X509_get_subject_name(cert.get());
  check(X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>(commonName), -1, -1,
                                   0) == 1,
        "subject");
  // For a self-signed certificate the signer is the certificate itself, so its subject has to be
  // filled in before it is copied as issuer.
  X509* signer = issuer ? issuer : cert.get();
  check(X509_set_issuer_name(cert.get(), X509_get_subject_name(signer)) == 1, "issuer");
  check(X509_set_pubkey(cert.get(), key) == 1, "public key");
  for (const auto& [nid, value] : extensions) addExtension(cert.get(), signer, nid, value);
  // Signing comes last because the signature covers all fields set above. The result is the
  // signature's length, hence the test for more than 0.
  check(X509_sign(cert.get(), issuerKey ? issuerKey : key, EVP_sha256()) > 0, "sign");
  return cert;
}

void writePem(const std::string& path, X509* cert, EVP_PKEY* key) {
  FILE* f = fopen(path.c_str(), "w");
  check(f != nullptr, "open PEM file");
  // Writes the certificate when there is one, else the key, unencrypted.
  const bool ok = cert ? PEM_write_X509(f, cert) == 1
                       : PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr) == 1;
  // fclose comes first in the condition, so the file is closed even after a failed write, and an
  // error in flushing is caught too.
  check(fclose(f) == 0 && ok, "write PEM file");
}

}  // namespace

TestCa TestCa::make() {
  // Static, so the directories outlive the returned TestCa and are removed at normal process exit.
  static TempDirs dirs;
  TestCa ca;
  ca.dir = dirs.make();
  ca.caFile = ca.dir + "/ca.pem";
  ca.certFile = ca.dir + "/server.pem";
  ca.keyFile = ca.dir + "/server.key";

  // The CA's private key is never written out; it is gone once this function returns.
  Key caKey = newKey();
  Cert caCert = newCert(caKey.get(), "vostrel test CA", nullptr, nullptr,
                        {{NID_basic_constraints, "critical,CA:TRUE"},
                         {NID_key_usage, "critical,keyCertSign,cRLSign"},
                         {NID_subject_key_identifier, "hash"}});
  Key serverKey = newKey();
  Cert serverCert = newCert(serverKey.get(), "localhost", caCert.get(), caKey.get(),
                            {{NID_basic_constraints, "critical,CA:FALSE"},
                             {NID_key_usage, "critical,digitalSignature"},
                             {NID_ext_key_usage, "serverAuth"},
                             {NID_subject_alt_name, "DNS:localhost,DNS:hub.test,IP:127.0.0.1"},
                             {NID_authority_key_identifier, "keyid:always"}});

  writePem(ca.caFile, caCert.get(), nullptr);
  writePem(ca.certFile, serverCert.get(), nullptr);
  writePem(ca.keyFile, nullptr, serverKey.get());
  return ca;
}

}  // namespace vostrel::test
