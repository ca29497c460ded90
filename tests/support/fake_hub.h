// A bootstrap hub double: a WebSocket server (ws, or wss with the given certificate) on
// 127.0.0.1 that records what links send it, and can write to them or drop them.
//
// Links are numbered from 0 in the order their handshakes were accepted. Runs its own
// io_context thread; every member is safe to call from any thread. A query about a link that
// does not exist (yet) answers empty or false; send and drop then do nothing.
//
// A raw hub (Options::raw) plays a far end that has stopped speaking WebSocket after the
// handshake: it keeps what arrives as bytes (rawBytes), answers nothing (no pong, no close), and
// writes only what it is told to (send frames a text message by hand, sendRaw writes bytes as
// they are); its connections stay open until drop() or the other side ends them.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace vostrel::test {

class FakeHub {
 public:
  struct Options {
    std::string certFile, keyFile;  // wss when both are set
    int refuseStatus = 0;  // answer handshakes with this HTTP status instead of 101 when not 0
    bool raw = false;
  };
  FakeHub();  // ws
  explicit FakeHub(Options o);
  ~FakeHub();
  FakeHub(const FakeHub&) = delete;
  FakeHub& operator=(const FakeHub&) = delete;

  uint16_t port() const;
  size_t links() const;  // handshakes accepted so far
  bool waitLinks(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // The raw request: request line and headers up to and including the blank line, as received.
  std::string handshake(size_t link) const;
  // Text and binary messages received, payload bytes exactly.
  std::vector<std::string> frames(size_t link) const;
  bool waitFrames(size_t link, size_t n,
                  std::chrono::milliseconds timeout = std::chrono::seconds(5));
  void send(size_t link, const std::string& text);      // one text message to the link
  void sendRaw(size_t link, const std::string& bytes);  // bytes as they are, after the handshake
  // What a raw hub has read from the link after the handshake.
  std::string rawBytes(size_t link) const;
  void drop(size_t link);          // close the TCP connection, no close frame
  bool closed(size_t link) const;  // the link's connection has ended (either side)
  bool waitClosed(size_t link, std::chrono::milliseconds timeout = std::chrono::seconds(5));

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vostrel::test
