// A lean client-side WebSocket connection for workloads of many connections that each carry
// little (idle, fanout): a plain Asio socket, a hand-written opening handshake, a reader of the
// server's unmasked frames that keeps only an unfinished frame, and masked text frames out.
// Nothing per connection but the socket, a few counters and the bytes of an unfinished frame
// (with TLS, OpenSSL's session on the socket too, its buffers released while idle).
//
// Every call on a RawConn runs on the thread of its io_context.
#pragma once

#include <openssl/types.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace loadgen {

// What a hub sends, told apart by the start of the message ({"type":"...").
enum class MsgKind : uint8_t { Connected, Pong, PeerDiscovered, Other };
MsgKind classify(std::string_view message);

class RawConn;

// Shared by all connections of one run; called on the connection's thread.
class RawHooks {
 public:
  virtual ~RawHooks() = default;
  // The handshake was answered 101 (ok) or the connection failed before that.
  virtual void onOpen(RawConn& c, bool ok) = 0;
  virtual void onMessage(RawConn& c, MsgKind kind, std::string_view message) = 0;
  // The connection ended after it had opened (close frame, end of stream, error).
  virtual void onClosed(RawConn& c) = 0;
};

class RawConn {
 public:
  RawConn(boost::asio::io_context& ioc, RawHooks* hooks, uint32_t index)
      : socket_(ioc), hooks_(hooks), index_(index) {}
  ~RawConn();

  uint32_t index() const { return index_; }
  // Connects to `dst` (from `src` when given), with TLS from `tls` when given, sends the
  // opening handshake for `target` ("/ws?peerId=...") and starts reading.
  void start(const boost::asio::ip::tcp::endpoint& dst,
             std::optional<boost::asio::ip::address_v4> src, const std::string& target,
             SSL_CTX* tls = nullptr);
  // One masked text frame; false when the connection is not open or the write failed.
  bool sendText(std::string_view payload);
  void close();

  // Counters of what arrived, for the workload's own checks.
  uint32_t pongs = 0;
  uint32_t discovered = 0;
  bool open = false;
  bool connected = false;  // the hub's "connected" arrived
  bool closed = false;

 private:
  void readSome();
  void onReadable();
  // TLS: the handshake, step by step as the socket allows; then the request goes out.
  void tlsHandshake(std::shared_ptr<std::string> request);
  // Writes all of `bytes` (the socket is non-blocking: a full one is waited for briefly).
  bool writeAll(std::string_view bytes);
  // Handles bytes read; false once the connection has ended.
  bool consume(const char* data, size_t len);
  // Consumes whole frames from data; returns bytes used, or SIZE_MAX when the connection ends.
  size_t frames(const char* data, size_t len);
  void fail();

  boost::asio::ip::tcp::socket socket_;
  SSL* ssl_ = nullptr;
  RawHooks* hooks_;
  std::string pending_;  // handshake answer under way, or an unfinished frame
  uint32_t index_;
  bool handshaking_ = true;
};

}  // namespace loadgen
