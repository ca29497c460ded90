#include "net/tls_io.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>

namespace vostrel::net {

namespace {

// The BIO's state lives in its data pointer: the descriptor and two flags, so that a
// connection's socket BIO costs no allocation of its own.
constexpr intptr_t kDrained = 1;  // the last read from the socket left nothing behind
constexpr intptr_t kEof = 2;      // the last read found the end of the stream

intptr_t stateOf(BIO* b) { return reinterpret_cast<intptr_t>(BIO_get_data(b)); }
int fdOf(BIO* b) { return static_cast<int>(stateOf(b) >> 2); }
void setFlags(BIO* b, intptr_t flags) {
  BIO_set_data(b, reinterpret_cast<void*>((stateOf(b) & ~(kDrained | kEof)) | flags));
}

int bioRead(BIO* b, char* out, size_t len, size_t* got) {
  BIO_clear_retry_flags(b);
  *got = 0;
  if (len == 0) return 0;
  while (true) {
    ssize_t n = ::recv(fdOf(b), out, len, 0);
    if (n > 0) {
      // A stream socket hands over all it holds, up to `len`: less means it is now empty.
      setFlags(b, static_cast<size_t>(n) < len ? kDrained : 0);
      *got = static_cast<size_t>(n);
      return 1;
    }
    if (n == 0) {
      setFlags(b, kDrained | kEof);
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      setFlags(b, kDrained);
      BIO_set_retry_read(b);
    }
    return 0;  // otherwise errno tells why
  }
}

int bioWrite(BIO* b, const char* in, size_t len, size_t* put) {
  BIO_clear_retry_flags(b);
  *put = 0;
  while (true) {
    ssize_t n = ::send(fdOf(b), in, len, MSG_NOSIGNAL);
    if (n >= 0) {
      *put = static_cast<size_t>(n);
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) BIO_set_retry_write(b);
    return 0;
  }
}

long bioCtrl(BIO* b, int cmd, long, void* ptr) {
  switch (cmd) {
    case BIO_CTRL_FLUSH:
      return 1;  // nothing is buffered here
    case BIO_CTRL_EOF:
      // Asked after a failed read: with SSL_OP_IGNORE_UNEXPECTED_EOF, an end of stream without
      // close_notify then reads as the end of the connection.
      return (stateOf(b) & kEof) != 0;
    case BIO_C_GET_FD:
      if (ptr) *static_cast<int*>(ptr) = fdOf(b);
      return fdOf(b);
    default:
      return 0;
  }
}

const BIO_METHOD* socketMethod() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "vostrel socket");
    if (m) {
      BIO_meth_set_read_ex(m, bioRead);
      BIO_meth_set_write_ex(m, bioWrite);
      BIO_meth_set_ctrl(m, bioCtrl);
    }
    return m;
  }();
  return method;
}

TlsResult outcome(SSL* ssl, int ret, size_t bytes) {
  if (ret > 0) return {TlsResult::Kind::Done, bytes};
  const int saved = errno;
  TlsResult r{TlsResult::Kind::Failed};
  switch (SSL_get_error(ssl, ret)) {
    case SSL_ERROR_WANT_READ:
      r.kind = TlsResult::Kind::WantRead;
      break;
    case SSL_ERROR_WANT_WRITE:
      r.kind = TlsResult::Kind::WantWrite;
      break;
    case SSL_ERROR_ZERO_RETURN:
      r.kind = TlsResult::Kind::Closed;
      break;
    case SSL_ERROR_SYSCALL:
      r.tlsError = ERR_peek_last_error();
      if (r.tlsError == 0 && saved == 0) {
        r.kind = TlsResult::Kind::Closed;  // the end of the stream, however OpenSSL saw it
      } else {
        r.error = saved != 0 ? saved : EPROTO;
      }
      break;
    default:
      r.error = EPROTO;
      r.tlsError = ERR_peek_last_error();
      break;
  }
  ERR_clear_error();
  return r;
}

}  // namespace

void SslFree::operator()(SSL* s) const { SSL_free(s); }

bool attachSocket(SSL* ssl, int fd) {
  const BIO_METHOD* m = socketMethod();
  BIO* b = m ? BIO_new(m) : nullptr;
  if (!b) {
    ERR_clear_error();
    return false;
  }
  BIO_set_data(b, reinterpret_cast<void*>(static_cast<intptr_t>(fd) << 2));
  BIO_set_init(b, 1);
  SSL_set_bio(ssl, b, b);  // one reference, for both directions
  return true;
}

TlsResult tlsHandshake(SSL* ssl) {
  ERR_clear_error();
  return outcome(ssl, SSL_do_handshake(ssl), 0);
}

TlsResult tlsRead(SSL* ssl, void* buf, size_t len) {
  ERR_clear_error();
  size_t n = 0;
  int ret = SSL_read_ex(ssl, buf, len, &n);
  return outcome(ssl, ret, n);
}

TlsResult tlsWrite(SSL* ssl, const void* buf, size_t len) {
  ERR_clear_error();
  size_t n = 0;
  int ret = SSL_write_ex(ssl, buf, len < kTlsRecordBytes ? len : kTlsRecordBytes, &n);
  return outcome(ssl, ret, n);
}

void tlsSendClose(SSL* ssl) {
  ERR_clear_error();
  SSL_shutdown(ssl);
  ERR_clear_error();
}

bool tlsMayHaveMore(SSL* ssl) {
  BIO* b = SSL_get_rbio(ssl);
  return SSL_has_pending(ssl) || !b || (stateOf(b) & kDrained) == 0;
}

std::string tlsErrorText(unsigned long tlsError) {
  const char* reason = tlsError ? ERR_reason_error_string(tlsError) : nullptr;
  if (reason) return std::string("tls: ") + reason;
  char code[32];
  std::snprintf(code, sizeof code, "%lx", tlsError);
  return std::string("tls: error ") + code;
}

}  // namespace vostrel::net
