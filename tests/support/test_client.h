// Test helpers: a blocking loopback client that speaks raw HTTP and client-side WebSocket
// framing, and a fixture that runs a hub in-process on a free port.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/server.h"
#include "support/wire_text.h"

namespace vostrel::test {

using namespace std::chrono_literals;

struct HttpReply {
  int status = 0;
  std::string statusLine;
  std::multimap<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::string header(const std::string& lowerName) const;
};

struct Frame {
  int opcode = -1;
  bool fin = true;
  std::string payload;
};

class Client {
 public:
  ~Client();
  // Opens a TCP connection to 127.0.0.1:port; throws when it cannot. `rcvBufBytes` and
  // `maxSegBytes`, when not 0, are set before connecting: a small receive buffer and segment
  // size keep the kernels' buffers on both ends small, so that what a peer has not read waits
  // at the hub.
  static std::unique_ptr<Client> tcp(uint16_t port, int rcvBufBytes = 0, int maxSegBytes = 0);
  // Opens a TLS connection to 127.0.0.1:port, verifying the hub's certificate against the CA
  // in `caFile` for the name "localhost"; throws when it cannot (the text says why).
  static std::unique_ptr<Client> tls(uint16_t port, const std::string& caFile);
  // Opens a WebSocket as a peer under `peerId` ("/ws?peerId=..." plus `extraQuery`).
  // Returns null when the handshake is not answered with 101.
  static std::unique_ptr<Client> peer(uint16_t port, const std::string& peerId,
                                      const std::string& extraQuery = "",
                                      const std::string& extraHeaders = "");
  // The same on a connection already open (plain or TLS).
  static std::unique_ptr<Client> upgrade(std::unique_ptr<Client> c, const std::string& peerId,
                                         const std::string& extraQuery = "",
                                         const std::string& extraHeaders = "");

  void sendRaw(const std::string& bytes);
  // Reads whatever arrives within `timeout` (stops early once `want` bytes are in).
  std::string readRaw(std::chrono::milliseconds timeout, size_t want = SIZE_MAX);
  // Reads one HTTP response (headers and Content-Length body; no body for a HEAD request).
  std::optional<HttpReply> readHttp(std::chrono::milliseconds timeout = 2s, bool head = false);

  // A masked client frame.
  void sendFrame(int opcode, const std::string& payload, bool fin = true, bool masked = true,
                 uint8_t rsv = 0);
  void sendText(const std::string& text) { sendFrame(1, text); }
  std::optional<Frame> readFrame(std::chrono::milliseconds timeout = 2s);
  // The next text message's payload, skipping nothing; nullopt on timeout or another frame.
  std::optional<std::string> nextText(std::chrono::milliseconds timeout = 2s);
  // All text messages arriving within `quiet` of each other.
  std::vector<std::string> drainTexts(std::chrono::milliseconds quiet = 200ms);
  // True when the server closes the TCP connection within `timeout` (bytes before are dropped).
  bool waitClosed(std::chrono::milliseconds timeout = 2s);
  // TLS: whether the hub ended the TLS stream with close_notify before the TCP end (known once
  // waitClosed or a read has seen the end).
  bool sawCloseNotify() const { return closeNotify_; }
  // TLS: sends close_notify, a clean end of the TLS stream (close() alone just hangs up).
  void sendCloseNotify();
  // TLS: the common name in the hub's certificate.
  std::string serverName() const;
  void close();
  int fd() const { return fd_; }

 private:
  bool fill(size_t n, std::chrono::steady_clock::time_point deadline);
  // One read of what is there (after waiting up to `ms`): false at the end of the stream.
  bool readSome(int ms);
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  bool closeNotify_ = false;
  std::string buf_;
  bool eof_ = false;
};

// One HTTP GET on a fresh connection.
std::optional<HttpReply> httpGet(uint16_t port, const std::string& target,
                                 const std::string& extraHeaders = "");

// A hub running in-process on a free port of 127.0.0.1.
class Hub {
 public:
  explicit Hub(server::Options opts = defaults());
  ~Hub();
  static server::Options defaults();
  server::Server& server() { return *server_; }
  uint16_t port() const { return port_; }
  // Waits until Start has returned (true) or `timeout` passed; then result() is what it
  // returned.
  bool waitEnded(std::chrono::milliseconds timeout);
  const std::string& result() const { return result_; }

 private:
  std::unique_ptr<server::Server> server_;
  std::thread thread_;
  uint16_t port_ = 0;
  std::string result_;
  std::atomic<bool> ended_{false};
};

// Polls `f` until it holds or `timeout` passes; returns its last answer.
template <class F>
bool eventually(F f, std::chrono::milliseconds timeout = 2s) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

// Two peers that keep negotiating through a hub while a test does something else to it: `x`
// sends "offer" n to `y`, `y` answers "answer" n, round after round, on a thread of its own,
// until stop(). A signal that does not arrive within `patience`, or arrives out of turn, ends
// the loop with a failure. Both peers must be admitted; `network` is named in every signal.
class SignalLoop {
 public:
  SignalLoop(Client& x, const std::string& xId, Client& y, const std::string& yId,
             const std::string& network = "global", std::chrono::milliseconds patience = 5s);
  ~SignalLoop();
  // Ends the loop after the round under way (the first round always runs: a loop stopped
  // before its thread got going would prove nothing); returns the rounds completed.
  int stop();
  // Empty while every round went through; otherwise what went wrong.
  std::string failure() const;
  // What else reached `x` (side 0) or `y` (side 1) meanwhile; read it after stop().
  const std::vector<std::string>& skipped(int side) const { return skipped_[side]; }

 private:
  void run();
  Client &x_, &y_;
  std::string xId_, yId_, network_;
  std::chrono::milliseconds patience_;
  std::atomic<bool> stop_{false};
  int rounds_ = 0;
  std::string failure_;
  std::vector<std::string> skipped_[2];
  std::thread thread_;
};

// A peer id made of `c` repeated (e.g. peerIdOf('a')), or of a number in hex.
std::string peerIdOf(char c);
std::string peerIdN(int n);

// A peer admitted to `hub` under `id`, past its "connected" message; null when refused.
std::unique_ptr<Client> joined(Hub& hub, const std::string& id);

// Sends a ping and waits for its pong: everything the hub did for earlier messages of this
// connection is queued before it, so this is a barrier. Returns what came before the pong,
// time stamps blanked.
std::vector<std::string> settle(Client& c);

}  // namespace vostrel::test
