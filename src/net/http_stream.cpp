#include "net/http_stream.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "net/linger.h"
#include "net/tls_transport.h"

namespace vostrel::net {

namespace asio = boost::asio;
using boost::system::error_code;

HttpStream::HttpStream(asio::ip::tcp::socket socket, SslPtr ssl)
    : socket_(std::move(socket)), ssl_(std::move(ssl)) {
  error_code ig;
  if (ssl_) socket_.non_blocking(true, ig);  // OpenSSL calls the socket itself
}

HttpStream::Step HttpStream::step(Kind& kind, void* data, size_t len, const std::string& out) {
  if (kind == Kind::Peek) {
    unsigned char first = 0;
    ssize_t n;
    do {
      n = ::recv(socket_.native_handle(), &first, 1, MSG_PEEK);
    } while (n < 0 && errno == EINTR);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return {Next::WaitRead};
    if (n < 0) return {Next::Complete, error_code(errno, boost::system::system_category())};
    if (n == 0) return {Next::Complete, asio::error::eof};
    if (first >= 'A' && first <= 'Z') {  // "GET /", "POST ", ...: no TLS record starts so
      plainHttp_ = true;
      broken_ = true;
      return {Next::Complete, error_code(EPROTO, boost::system::system_category())};
    }
    kind = Kind::Handshake;  // anything else is OpenSSL's to judge (and answer with an alert)
  }
  TlsResult r{TlsResult::Kind::Done};
  switch (kind) {
    case Kind::Handshake:
      r = tlsHandshake(ssl_.get());
      break;
    case Kind::Read:
      if (len == 0) return {Next::Complete};
      r = tlsRead(ssl_.get(), data, len);
      break;
    case Kind::Write:
      if (out.empty()) return {Next::Complete};
      r = tlsWrite(ssl_.get(), out.data(), out.size());
      break;
    case Kind::Peek:
      break;
  }
  switch (r.kind) {
    case TlsResult::Kind::Done:
      return {Next::Complete, {}, r.bytes};
    case TlsResult::Kind::WantRead:
      return {Next::WaitRead};
    case TlsResult::Kind::WantWrite:
      return {Next::WaitWrite};
    case TlsResult::Kind::Closed:
      return {Next::Complete, asio::error::eof};
    case TlsResult::Kind::Failed:
      break;
  }
  broken_ = true;
  return {Next::Complete, error_code(r.error, boost::system::system_category())};
}

void HttpStream::close(bool graceful) {
  if (ssl_) {
    if (graceful && !broken_) tlsSendClose(ssl_.get());
    ssl_.reset();
  }
  if (!socket_.is_open()) return;
  if (graceful) return lingerClose(std::move(socket_));
  error_code ig;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ig);
  socket_.close(ig);
}

std::unique_ptr<Transport> HttpStream::release() {
  error_code ec;
  int fd = socket_.release(ec);
  if (ec || fd < 0) {
    ssl_.reset();
    return nullptr;
  }
  try {
    if (!ssl_) return std::make_unique<PlainTransport>(fd);
    return std::make_unique<TlsTransport>(fd, std::move(ssl_));
  } catch (...) {
    ssl_.reset();
    ::close(fd);
    throw;
  }
}

}  // namespace vostrel::net
