// One TLS connection's non-blocking calls on its socket, shared by the HTTP layer (handshake
// and request) and the shard that carries the connection afterwards.
//
// The SSL object reads and writes its descriptor through a BIO of our own rather than
// OpenSSL's socket BIO: writes never raise SIGPIPE (MSG_NOSIGNAL), and the BIO remembers
// whether the socket's receive queue was emptied by the last read, so a reader on an
// edge-triggered descriptor knows when it may stop before the kernel says "would block".
//
// Every call clears the thread's OpenSSL error queue first and leaves it empty: the queue is
// shared by all connections a thread serves, and a stale entry would be taken for this
// connection's failure.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>

namespace vostrel::net {

struct SslFree {
  void operator()(SSL* s) const;
};
// An SSL object with its socket BIO; freeing it leaves the descriptor open.
using SslPtr = std::unique_ptr<SSL, SslFree>;

// What one call did.
struct TlsResult {
  enum class Kind {
    Done,       // bytes moved (or the handshake finished)
    WantRead,   // nothing now: retry once the socket is readable
    WantWrite,  // nothing now: retry once the socket is writable
    Closed,     // the peer ended the stream (close_notify, or the end of the TCP stream)
    Failed,     // the connection is unusable: `error` is errno, EPROTO for a TLS failure
  };
  Kind kind;
  size_t bytes = 0;
  int error = 0;
  unsigned long tlsError = 0;  // the OpenSSL error of a TLS failure, 0 otherwise
};

// Attaches `fd` to `ssl` through the hub's socket BIO (for both directions). False when
// OpenSSL cannot make the BIO.
bool attachSocket(SSL* ssl, int fd);

TlsResult tlsHandshake(SSL* ssl);
TlsResult tlsRead(SSL* ssl, void* buf, size_t len);
// Writes at most one record's worth (kTlsRecordBytes) per call. After WantRead or WantWrite,
// OpenSSL holds the sealed record and the next write must offer the same bytes again.
TlsResult tlsWrite(SSL* ssl, const void* buf, size_t len);
// Sends close_notify once, as far as the socket takes it now; never waits.
void tlsSendClose(SSL* ssl);

// After a Done read: whether bytes may still be waiting, in OpenSSL's buffer or (unless the
// last read from the socket drained it) in the kernel's, with no new readiness to come.
bool tlsMayHaveMore(SSL* ssl);

// The text of a TLS failure ("tls: wrong version number"), for error messages.
std::string tlsErrorText(unsigned long tlsError);

// Largest plaintext of one TLS record.
inline constexpr size_t kTlsRecordBytes = 16384;

}  // namespace vostrel::net
