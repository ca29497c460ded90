// The hub's TLS server settings and credentials: an OpenSSL context built from a certificate
// file and a key file, which every new TLS connection on the hub's port is made from.
//
// Settings: TLS 1.2 and 1.3 only; for TLS 1.2 forward-secret AEAD ciphers only (ECDHE with
// AES-GCM or ChaCha20-Poly1305), TLS 1.3's own suites otherwise; no renegotiation, no
// compression; no session cache on the server (a client resumes with the ticket it holds). An
// end of the TCP stream without close_notify reads as the end of the connection, as browsers
// and most clients close that way. Each connection runs with SSL_MODE_RELEASE_BUFFERS: its
// record buffers (about 17 KB each way) exist only while a record is being read or written,
// so an idle connection keeps only its session state.
//
// Reload: reload() reads both files again into a new context. New connections use it; the
// connections already open keep the context they began with (each holds a reference). When
// the files cannot be used, the old context stays and the error says why.
#pragma once

#include <openssl/types.h>

#include <memory>
#include <string>

#include "net/tls_io.h"
#include "util/thread_annotations.h"

namespace vostrel::net {

class TlsServerContext {
 public:
  // Reads `certFile` (PEM: the server certificate, then any intermediates) and `keyFile` (PEM:
  // its private key, not encrypted). Null, with `err` saying which file and why, when either
  // cannot be read, is not a regular file, is larger than limits::kMaxTlsFileBytes, holds no
  // usable certificate or key, or when the key does not belong to the certificate.
  static std::unique_ptr<TlsServerContext> load(const std::string& certFile,
                                                const std::string& keyFile, std::string& err);
  ~TlsServerContext();
  TlsServerContext(const TlsServerContext&) = delete;
  TlsServerContext& operator=(const TlsServerContext&) = delete;

  // Reads the same two files again (see above). Empty on success, else why the old
  // credentials stay. Any thread.
  std::string reload() EXCLUDES(mu_);
  // A server-side TLS connection over `fd` from the current context, ready for its handshake;
  // null when OpenSSL cannot make one. Any thread.
  SslPtr newConnection(int fd) EXCLUDES(mu_);

  const std::string& certFile() const { return certFile_; }
  const std::string& keyFile() const { return keyFile_; }

 private:
  TlsServerContext(std::string certFile, std::string keyFile, SSL_CTX* ctx);

  const std::string certFile_;
  const std::string keyFile_;
  util::Mutex mu_;
  SSL_CTX* ctx_ GUARDED_BY(mu_);
};

}  // namespace vostrel::net
