/*
 * Carries one client WebSocket connection over a non-blocking socket, plain or through OpenSSL.
 * start() leads through connect, the optional TLS handshake and the upgrade request into a loop
 * where readSome() waits, onReadable() reads and consume() hands the bytes to frames(), which
 * calls the hooks. Errors met along that path end in fail(), which releases the socket and makes
 * the last hook call. The handlers hold a bare this, so a RawConn has to outlive whatever it still
 * has pending on its io_context.
 */
#include "loadgen/raw_ws.h"

#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>

#include <boost/asio/connect.hpp>
#include <cstring>
#include <memory>

#include "loadgen/frames.h"

#ifndef IP_BIND_ADDRESS_NO_PORT
#define IP_BIND_ADDRESS_NO_PORT 24
#endif

namespace loadgen {

namespace asio = boost::asio;
using boost::system::error_code;

namespace {
constexpr size_t kReadBufferBytes = 64 * 1024;
constexpr size_t kMaxHandshakeBytes = 16 * 1024;

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
}  // namespace

// Compares bytes and parses no JSON: type has to be the first key, written without spaces. The
// opening is 9 characters long, and the closing quote in each name keeps a longer type that merely
// begins with pong from matching.
MsgKind classify(std::string_view m) {
  if (!startsWith(m, R"({"type":")")) return MsgKind::Other;
  m.remove_prefix(9);
  if (startsWith(m, R"(peer-discovered")")) return MsgKind::PeerDiscovered;
  if (startsWith(m, R"(pong")")) return MsgKind::Pong;
  if (startsWith(m, R"(connected")")) return MsgKind::Connected;
  return MsgKind::Other;
}

RawConn::~RawConn() {
  if (ssl_) SSL_free(ssl_);
}

void RawConn::start(const asio::ip::tcp::endpoint& dst, std::optional<asio::ip::address_v4> src,
                    const std::string& target, SSL_CTX* tls) {
  error_code ec;
  socket_.open(asio::ip::tcp::v4(), ec);
  if (!ec && src) {
    // The port is chosen at connect time for the whole 4-tuple, so each source address
    // offers the full ephemeral range towards the hub.
    int one = 1;
    setsockopt(socket_.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    socket_.bind(asio::ip::tcp::endpoint(*src, 0), ec);
  }
  // A failed open or bind is reported through onOpen(false) before start() has returned.
  if (ec) {
    fail();
    return;
  }
  // Shared, because it must last until the connect handler and any number of TLS steps have run.
  auto request = std::make_shared<std::string>(
      "GET " + target + " HTTP/1.1\r\nHost: " + dst.address().to_string() + ":" +
      std::to_string(dst.port()) +
      "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n");
  socket_.async_connect(dst, [this, request, tls](const error_code& e) {
    if (e) {
      fail();
      return;
    }
    error_code we;
    socket_.set_option(asio::ip::tcp::no_delay(true), we);
    socket_.non_blocking(true, we);  // reads happen only once the socket is readable
    if (tls) {
      ssl_ = SSL_new(tls);
      if (!ssl_ || SSL_set_fd(ssl_, socket_.native_handle()) != 1) {
        fail();
        return;
      }
      SSL_set_connect_state(ssl_);
      tlsHandshake(request);
      return;
    }
    if (!writeAll(*request)) {
      fail();
      return;
    }
    readSome();
  });
}

void RawConn::tlsHandshake(std::shared_ptr<std::string> request) {
  // SSL_get_error also looks at the thread's error queue, which other connections on this thread
  // use too; a stale entry would make a mere need to wait look fatal.
  ERR_clear_error();
  int r = SSL_do_handshake(ssl_);
  if (r == 1) {
    if (!writeAll(*request)) {
      fail();
      return;
    }
    readSome();
    return;
  }
  int e = SSL_get_error(ssl_, r);
  ERR_clear_error();
  if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
    fail();
    return;
  }
  socket_.async_wait(e == SSL_ERROR_WANT_READ ? asio::ip::tcp::socket::wait_read
                                              : asio::ip::tcp::socket::wait_write,
                     [this, request](const error_code& ec) {
                       if (ec) {
                         fail();
                         return;
                       }
                       tlsHandshake(request);
                     });
}

bool RawConn::writeAll(std::string_view bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    size_t n = 0;
    int want = 0;
    if (ssl_) {
      ERR_clear_error();
      // On a wait, off stays put, so the retry passes the same bytes and length, as OpenSSL
      // demands of a repeated write.
      if (SSL_write_ex(ssl_, bytes.data() + off, bytes.size() - off, &n) != 1) {
        int e = SSL_get_error(ssl_, 0);
        ERR_clear_error();
        if (e == SSL_ERROR_WANT_WRITE) want = POLLOUT;
        if (e == SSL_ERROR_WANT_READ) want = POLLIN;
        if (!want) return false;
      }
    } else {
      // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
      // end the process. EINTR leaves n and want at 0, so the loop simply tries again.
      ssize_t w =
          ::send(socket_.native_handle(), bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (w > 0) n = static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (w < 0 && errno == EAGAIN) want = POLLOUT;
    }
    off += n;
    if (want) {
      // Rare: the workloads send small messages to a hub that reads them.
      pollfd p{socket_.native_handle(), static_cast<short>(want), 0};
      // Blocks the thread, and with it the other connections on its io_context, for up to a second
      // per wait; a timeout gives the write up.
      if (::poll(&p, 1, 1000) <= 0) return false;
    }
  }
  return true;
}

bool RawConn::sendText(std::string_view payload) {
  if (!open || closed) return false;
  return writeAll(maskedFrame(payload));
}

void RawConn::close() {
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  error_code ig;
  socket_.close(ig);
}

void RawConn::readSome() {
  socket_.async_wait(asio::ip::tcp::socket::wait_read, [this](const error_code& ec) {
    if (ec) {
      fail();
      return;
    }
    onReadable();
  });
}

void RawConn::onReadable() {
  // One buffer per thread is enough for its connections, since consume() keeps no pointer into it
  // once it returns.
  thread_local std::unique_ptr<char[]> buf(new char[kReadBufferBytes]);
  if (ssl_) {
    // Record by record until OpenSSL has nothing more: what it buffered gives no new edge.
    while (true) {
      size_t n = 0;
      ERR_clear_error();
      if (SSL_read_ex(ssl_, buf.get(), kReadBufferBytes, &n) == 1) {
        if (!consume(buf.get(), n)) return;
        continue;
      }
      int e = SSL_get_error(ssl_, 0);
      ERR_clear_error();
      if (e == SSL_ERROR_WANT_READ) return readSome();
      if (e == SSL_ERROR_WANT_WRITE) {
        socket_.async_wait(asio::ip::tcp::socket::wait_write, [this](const error_code& ec) {
          if (ec) return fail();
          onReadable();
        });
        return;
      }
      return fail();
    }
  }
  error_code ec;
  size_t n = socket_.read_some(asio::buffer(buf.get(), kReadBufferBytes), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    readSome();
    return;
  }
  if (ec) {
    fail();
    return;
  }
  if (consume(buf.get(), n)) readSome();
}

bool RawConn::consume(const char* data, size_t len) {
  if (handshaking_) {
    if (pending_.size() + len > kMaxHandshakeBytes) {
      fail();
      return false;
    }
    pending_.append(data, len);
    auto end = pending_.find("\r\n\r\n");
    if (end == std::string::npos) return true;
    if (!startsWith(pending_, "HTTP/1.1 101")) {
      fail();
      return false;
    }
    // Both flags change before the hook, so onOpen may call sendText() right away.
    handshaking_ = false;
    open = true;
    hooks_->onOpen(*this, true);
    std::string rest = pending_.substr(end + 4);
    pending_.clear();
    pending_.shrink_to_fit();
    return rest.empty() || frames(rest.data(), rest.size()) != SIZE_MAX;
  }
  // With nothing held back the frames are parsed in place and only a tail is copied. A 10-byte
  // frame arriving as 6 and 4 bytes leaves 6 in pending_, then is read whole from there, and the
  // emptied string gives its memory back.
  if (pending_.empty()) {
    size_t used = frames(data, len);
    if (used == SIZE_MAX) return false;
    if (used < len) pending_.assign(data + used, len - used);
  } else {
    pending_.append(data, len);
    size_t used = frames(pending_.data(), pending_.size());
    if (used == SIZE_MAX) return false;
    pending_.erase(0, used);
    if (pending_.empty()) pending_.shrink_to_fit();
  }
  return true;
}

size_t RawConn::frames(const char* data, size_t len) {
  size_t pos = 0;
  while (auto f = nextFrame(data + pos, len - pos)) {
    pos += f->size;
    switch (f->opcode) {
      case 0x1:
      case 0x2: {
        // The payload points into the bytes being parsed, so a hook that needs the text later has
        // to copy it.
        MsgKind kind = classify(f->payload);
        if (kind == MsgKind::Connected) connected = true;
        if (kind == MsgKind::Pong) ++pongs;
        if (kind == MsgKind::PeerDiscovered) ++discovered;
        hooks_->onMessage(*this, kind, f->payload);
        break;
      }
      case 0x8:
        fail();
        return SIZE_MAX;
      default:
        break;  // the hub never pings; pongs and the rest need nothing
    }
  }
  return pos;
}

// Reports the end once: closed makes a second call silent. A connection that never opened gets
// onOpen(false), an opened one onClosed, and the state is settled before either hook runs.
void RawConn::fail() {
  bool wasOpen = open;
  open = false;
  if (ssl_) SSL_free(ssl_);
  ssl_ = nullptr;
  error_code ig;
  socket_.close(ig);
  pending_.clear();
  pending_.shrink_to_fit();
  if (wasOpen) {
    if (!closed) {
      closed = true;
      hooks_->onClosed(*this);
    }
  } else if (!closed) {
    closed = true;
    hooks_->onOpen(*this, false);
  }
}

}  // namespace loadgen
