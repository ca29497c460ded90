// TLS on a shard: a connection whose handshake (and HTTP request) the HTTP layer has done,
// carried on with the same SSL object, so whatever OpenSSL had already read stays with it.
//
// Memory: with SSL_MODE_RELEASE_BUFFERS OpenSSL holds a record buffer only while a record is
// under way; a read that finds the socket empty gives its buffer back, so an idle connection
// keeps its session state alone. Writes are gathered into one record (at most 16 KiB) per
// OpenSSL call through a per-thread buffer; only when the socket refuses a sealed record does
// the connection keep a copy of its bytes, which OpenSSL wants offered again, until it has
// gone out.
#pragma once

#include <string>

#include "net/tls_io.h"
#include "net/transport.h"

namespace vostrel::net {

class TlsTransport final : public Transport {
 public:
  // Takes over `fd` (non-blocking, attached to `ssl`) and `ssl` (past its handshake).
  TlsTransport(int fd, SslPtr ssl);
  ~TlsTransport() override { close(); }
  int fd() const override { return fd_; }
  Result read(char* buf, size_t len) override;
  Result writev(const iovec* iov, int count) override;
  bool pendingOutput() const override { return !unsent_.empty(); }
  // Sends close_notify (unless the connection has failed), then shuts the socket's sending
  // side, as PlainTransport does.
  void shutdownWrite() override;
  void close() override;
  std::string errorText(int error) const override;

 private:
  Result failed(const TlsResult& r);
  // writev, gathering each record in `record` (kTlsRecordBytes).
  Result writeRecords(const iovec* iov, int count, char* record);
  // The same off a shard, with the record on the stack.
  Result writeOffShard(const iovec* iov, int count);

  int fd_;
  SslPtr ssl_;
  std::string unsent_;  // the bytes of the record OpenSSL holds until the socket takes it
  unsigned long tlsError_ = 0;
  bool broken_ = false;  // a call failed: no further TLS call but freeing
};

}  // namespace vostrel::net
