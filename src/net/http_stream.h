// The bytes of one accepted connection on the HTTP layer: the TCP socket itself, or TLS on it
// (OpenSSL over the descriptor, through tls_io.h) when the hub serves TLS. An Asio stream
// (async_read_some, async_write_some), so Beast reads and writes HTTP over either alike.
//
// With TLS the handshake comes first (async_handshake). A client that sends plain HTTP to
// the TLS port is told apart by its first byte (a TLS connection opens with a handshake
// record, 0x16; an HTTP request with a method name): the handshake then fails with
// spokePlainHttp() set, and the caller may answer it in plain text before closing.
//
// When a WebSocket is admitted, release() hands the descriptor on to a shard, and with TLS
// the same SSL object, holding whatever OpenSSL has already read of the client's next bytes.
//
// Every operation runs on the stream's executor (the control thread's); one read and one
// write at most at a time, as with a socket. A TLS operation completes through the executor,
// never inside the call that starts it.
#pragma once

#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <cstddef>
#include <memory>
#include <string>
#include <utility>

#include "net/tls_io.h"
#include "net/transport.h"

namespace vostrel::net {

class HttpStream {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;

  // A plain stream over `socket`; with `ssl` (made for the socket's descriptor), TLS over it,
  // handshake still to do.
  explicit HttpStream(boost::asio::ip::tcp::socket socket, SslPtr ssl = nullptr);
  HttpStream(HttpStream&&) = default;
  HttpStream& operator=(HttpStream&&) = default;

  executor_type get_executor() { return socket_.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return socket_; }
  bool tls() const { return ssl_ != nullptr; }
  // The TLS handshake failed because the client spoke plain HTTP.
  bool spokePlainHttp() const { return plainHttp_; }

  // TLS only: waits for the client's first bytes and runs the handshake. Completes with
  // void(error_code).
  template <class Token>
  auto async_handshake(Token&& token) {
    return boost::asio::async_compose<Token, void(boost::system::error_code)>(
        Op{this, Kind::Peek, nullptr, 0, {}}, token, socket_);
  }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    if (!ssl_) return socket_.async_read_some(buffers, std::forward<Token>(token));
    boost::asio::mutable_buffer b;
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers) && b.size() == 0; ++it)
      b = *it;
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        Op{this, Kind::Read, b.data(), b.size(), {}}, token, socket_);
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    if (!ssl_) return socket_.async_write_some(buffers, std::forward<Token>(token));
    // One record's worth, copied: after "would block" OpenSSL wants the same bytes again, and
    // the caller's buffers are not promised to stay.
    std::string record(std::min(boost::asio::buffer_size(buffers), kTlsRecordBytes), '\0');
    boost::asio::buffer_copy(boost::asio::buffer(record), buffers);
    return boost::asio::async_compose<Token, void(boost::system::error_code, size_t)>(
        Op{this, Kind::Write, nullptr, 0, std::move(record)}, token, socket_);
  }

  // Ends the connection. `graceful`: close_notify (TLS), then the sending side shut and the
  // socket drained before it closes (lingerClose), so the client reads the last answer;
  // otherwise at once. Never throws.
  void close(bool graceful);
  // The connection for a shard: the descriptor, taken out of the HTTP layer's event loop, as
  // a PlainTransport, or with the SSL object as a TlsTransport. Null when the descriptor
  // cannot be taken (then it is closed).
  std::unique_ptr<Transport> release();

 private:
  enum class Kind { Peek, Handshake, Read, Write };
  enum class Next { Complete, WaitRead, WaitWrite };
  struct Step {
    Next next;
    boost::system::error_code ec = {};
    size_t bytes = 0;
  };
  // One attempt of a TLS operation; never blocks.
  Step step(Kind& kind, void* data, size_t len, const std::string& out);

  struct Op {
    HttpStream* s;
    Kind kind;
    void* data;
    size_t len;
    std::string out;
    bool started = false;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}) {
      if (!started) {
        started = true;
        return boost::asio::post(std::move(self));
      }
      if (ec) return finish(self, ec, 0);  // the wait failed or was cancelled (a time limit)
      Step st = s->step(kind, data, len, out);
      if (st.next == Next::WaitRead)
        return s->socket_.async_wait(boost::asio::ip::tcp::socket::wait_read, std::move(self));
      if (st.next == Next::WaitWrite)
        return s->socket_.async_wait(boost::asio::ip::tcp::socket::wait_write, std::move(self));
      finish(self, st.ec, st.bytes);
    }
    template <class Self>
    void finish(Self& self, boost::system::error_code ec, size_t n) {
      if constexpr (requires { self.complete(ec, n); }) {
        self.complete(ec, n);
      } else {
        self.complete(ec);
      }
    }
  };

  boost::asio::ip::tcp::socket socket_;
  SslPtr ssl_;
  bool broken_ = false;  // a TLS call failed: no close_notify
  bool plainHttp_ = false;
};

}  // namespace vostrel::net
