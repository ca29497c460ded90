// A hub driven in-process for the fuzz targets: a Server that never listens, whose connections
// are Unix socket pairs handed to Server::serveConnection exactly as the listener hands over an
// accepted TCP socket. The harness holds the client end of each pair, writes what a client
// would send, reads what the hub answers and checks it, and runs the hub's handlers on one
// io_context in the calling thread until the exchange has settled.
//
// Checks that hold for every input (a failure prints why and aborts, which the fuzzer reports):
//  - every WebSocket frame the hub writes is a whole, unmasked, final frame with a known opcode,
//    and nothing follows a close frame;
//  - every text frame is a message envelope in the hub's own canonical form: it decodes, and
//    re-encoding what was decoded gives the same bytes (keys in order, data keys sorted);
//  - once the client has gone, the hub ends the connection and keeps no registration of it;
//  - the hub never stalls: an exchange settles within a few seconds.
#pragma once

#include <boost/asio/io_context.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "server/server.h"

namespace vostrel::fuzz {

[[noreturn]] void fail(std::string_view what, std::string_view detail = {});
inline void check(bool ok, std::string_view what, std::string_view detail = {}) {
  if (!ok) fail(what, detail);
}

// The client's end of one connection to the hub.
class ClientEnd {
 public:
  ClientEnd() = default;
  ClientEnd(const ClientEnd&) = delete;
  ClientEnd& operator=(const ClientEnd&) = delete;
  ~ClientEnd();

  // Queues bytes to send; `thenHalfClose` shuts the sending side once they are all written.
  void send(std::string_view bytes, bool thenHalfClose = false);
  // Writes what is queued and reads what has arrived, without blocking. True when bytes moved.
  bool exchange();
  bool sawEnd() const { return eof_; }  // the hub closed its end
  bool sentAll() const { return outPos_ == out_.size(); }

  // The bytes received so far; the HTTP part is checked by the target, the frames here.
  std::string& received() { return in_; }
  // Checks the complete frames received from `framesFrom` on and forgets them; at the end of
  // the connection no partial frame may be left. Returns the text payloads seen.
  std::vector<std::string> takeFrames(bool atEnd);
  // Where the frames start in received() (after the 101 answer), or npos before it.
  size_t framesFrom = std::string::npos;
  bool sawClose = false;

  int fd = -1;

 private:
  std::string out_;
  size_t outPos_ = 0;
  bool halfClose_ = false;
  bool halfClosed_ = false;
  std::string in_;
  bool eof_ = false;
};

// A masked client frame (FIN set) with a fixed key.
std::string clientFrame(int opcode, std::string_view payload);

// An opening handshake for /ws with the peer id (and the token, when not empty).
std::string upgradeRequest(std::string_view peerId, std::string_view token);

// Checks one text payload that the hub wrote to a peer.
void checkEnvelope(std::string_view payload);

class Harness {
 public:
  explicit Harness(server::Options opts);

  server::Server& hub() { return *hub_; }
  boost::asio::io_context& ioc() { return ioc_; }

  // A new connection served by the hub.
  std::unique_ptr<ClientEnd> connect();
  // Runs the hub and moves bytes until every end in `ends` and every resident is idle and
  // `done` holds.
  template <class Done>
  void settle(const std::vector<ClientEnd*>& ends, Done done);

  // A peer that stays connected across inputs: admitted through the real handshake and, when
  // `network` is not empty, announced there. Its traffic is drained and checked on every
  // settle(); restore() admits it again when an input has replaced or ended it.
  void addResident(std::string peerId, std::string network, std::string token = {});
  // Re-admits residents that an input displaced and checks that nothing but the residents is
  // left registered (connections and records).
  void restore();
  // Clears what a finished input may leave behind by design (the relay ledger, the cross-hub
  // cache) so that the state does not grow from input to input, and checks that no membership
  // or hub record is left but the residents' own.
  void resetLeftovers();

 private:
  struct Resident {
    std::string peerId, network, token;
    std::unique_ptr<ClientEnd> end;
    server::Rank rank = 0;
  };
  void admit(Resident& r);
  bool runOnce();

  boost::asio::io_context ioc_;
  std::unique_ptr<server::Server> hub_;
  std::vector<Resident> residents_;
};

template <class Done>
void Harness::settle(const std::vector<ClientEnd*>& ends, Done done) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int idle = 0;;) {
    bool moved = runOnce();
    for (auto* e : ends) moved |= e->exchange();
    for (auto& r : residents_)
      if (r.end) {
        moved |= r.end->exchange();
        r.end->takeFrames(false);
      }
    // Idle twice in a row: handlers posted by the last ones have had their turn too.
    idle = moved ? 0 : idle + 1;
    if (idle >= 2 && done()) return;
    if (idle >= 2) {
      check(std::chrono::steady_clock::now() < deadline,
            "the hub stalled: the exchange did not settle within 5 s",
            ends.empty() ? std::string_view() : std::string_view(ends.front()->received()));
      ioc_.restart();
      ioc_.run_one_for(std::chrono::milliseconds(1));
    }
  }
}

}  // namespace vostrel::fuzz
