// TLS for workloads against a hub that serves it: a certificate made here for the hub under
// test (no openssl command needed), and the client context that trusts exactly it.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

namespace loadgen {

class TlsSetup {
 public:
  // A fresh key and self-signed certificate for 127.0.0.1 in a new temporary directory
  // (removed again by the destructor), and a client context that verifies the hub against it.
  // Client connections keep no record buffers while idle, so the generator's own memory stays
  // small. Throws std::runtime_error on failure.
  static std::unique_ptr<TlsSetup> make();
  ~TlsSetup();

  // Settings for a hub started with them: TLS_CERT_FILE=..., TLS_KEY_FILE=...
  std::string certEnv() const { return "TLS_CERT_FILE=" + certFile_; }
  std::string keyEnv() const { return "TLS_KEY_FILE=" + keyFile_; }
  const std::string& certFile() const { return certFile_; }
  const std::string& keyFile() const { return keyFile_; }
  SSL_CTX* client() const { return client_; }

 private:
  TlsSetup() = default;
  std::string dir_, certFile_, keyFile_;
  SSL_CTX* client_ = nullptr;
};

}  // namespace loadgen
