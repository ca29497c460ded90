/*
 * Runs a hub on the calling thread over Unix socket pairs and checks what it writes. A ClientEnd
 * queues bytes, moves them as far as the socket allows and parses the hub's frames, while the
 * Harness gives the other socket to the hub and keeps resident peers connected from input to
 * input. A broken rule aborts the process. After an input, restore() has to come before
 * resetLeftovers(), which accepts no memberships but the residents' own.
 */
#include "hub_harness.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "wire/json.h"
#include "wire/message.h"

namespace vostrel::fuzz {

namespace asio = boost::asio;

void fail(std::string_view what, std::string_view detail) {
  std::fprintf(stderr, "FUZZ CHECK FAILED: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    // A copy of at most 2000 bytes, so that control characters can become dots and a huge input
    // cannot flood the log.
    std::string shown(detail.substr(0, 2000));
    for (auto& c : shown)
      if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) c = '.';
    std::fprintf(stderr, "  %s\n", shown.c_str());
  }
  // libFuzzer catches the abort and saves the input that led here.
  std::abort();
}

ClientEnd::~ClientEnd() {
  if (fd >= 0) ::close(fd);
}

// Only queues: exchange() does the sending. A half-close once asked for stays asked for, whatever
// later calls pass.
void ClientEnd::send(std::string_view bytes, bool thenHalfClose) {
  out_.append(bytes);
  halfClose_ = halfClose_ || thenHalfClose;
}

// One round in each direction; true when anything changed. The half-close and the end of the
// stream count as a change once each, so a finished connection reports false from then on.
bool ClientEnd::exchange() {
  bool moved = false;
  while (outPos_ < out_.size()) {
    // Without MSG_NOSIGNAL, writing to an end the hub has closed would raise SIGPIPE and kill the
    // process.
    ssize_t n = ::send(fd, out_.data() + outPos_, out_.size() - outPos_, MSG_NOSIGNAL);
    if (n <= 0) break;  // the buffer is full (read again later) or the hub has gone
    outPos_ += static_cast<size_t>(n);
    moved = true;
  }
  // Waits for the whole queue, since nothing can be sent after SHUT_WR.
  if (outPos_ == out_.size() && halfClose_ && !halfClosed_) {
    ::shutdown(fd, SHUT_WR);
    halfClosed_ = true;
    moved = true;
  }
  static char buf[65536];  // not on the stack: ASan would poison and clear it on every call
  while (!eof_) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(buf, static_cast<size_t>(n));
      moved = true;
      continue;
    }
    if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      eof_ = true;  // end of stream, or the hub reset the connection
      moved = true;
    }
    break;
  }
  return moved;
}

// Checks each complete frame since the last call and returns the text payloads as copies, because
// the views point into in_, which is trimmed at the end. Returns nothing until the whole 101
// header block has arrived. framesFrom then stays fixed: erasing the parsed frames moves the
// unparsed rest down to that same offset.
std::vector<std::string> ClientEnd::takeFrames(bool atEnd) {
  std::vector<std::string> texts;
  if (framesFrom == std::string::npos) {
    static constexpr std::string_view k101 = "HTTP/1.1 101 Switching Protocols\r\n";
    size_t at = in_.find(k101);
    if (at == std::string::npos) return texts;
    size_t end = in_.find("\r\n\r\n", at);
    if (end == std::string::npos) return texts;
    framesFrom = end + 4;
  }
  size_t p = framesFrom;
  // Both length breaks below leave p at the start of the incomplete frame, so a later call parses
  // it again from its first byte.
  while (in_.size() - p >= 2) {
    auto b0 = static_cast<unsigned char>(in_[p]);
    auto b1 = static_cast<unsigned char>(in_[p + 1]);
    size_t header = 2;
    uint64_t len = b1 & 0x7f;
    if (len == 126) header = 4;
    if (len == 127) header = 10;
    if (in_.size() - p < header) break;
    // Extended lengths are big-endian: 81 7E 01 00 gives header 4 and len 1 << 8 | 0 = 256. The
    // 16-bit form must carry at least 126 and the 64-bit form at least 65,536.
    if (len >= 126) {
      len = 0;
      for (size_t i = 2; i < header; ++i) len = len << 8 | static_cast<unsigned char>(in_[p + i]);
      check(header == 4 ? len >= 126 : len > 0xffff, "frame length not in its shortest form");
    }
    // Subtracting keeps a huge 64-bit length from overflowing, as p + header + len could.
    if (in_.size() - p - header < len) break;
    std::string_view payload(in_.data() + p + header, static_cast<size_t>(len));
    int op = b0 & 0x0f;
    // sawClose outlives the call, so a frame arriving in a later one is caught too.
    check(!sawClose, "a frame after the close frame");
    check((b0 & 0x80) != 0, "a frame from the hub without FIN");
    check((b0 & 0x70) == 0, "a frame from the hub with a reserved bit");
    check((b1 & 0x80) == 0, "a masked frame from the hub");
    // Text, close and pong only; a ping, binary or continuation frame fails.
    check(op == 0x1 || op == 0x8 || op == 0xA, "a frame from the hub with an unexpected opcode");
    if (op != 0x1) check(len <= 125, "a control frame from the hub longer than 125 bytes");
    if (op == 0x8) {
      sawClose = true;
      check(len != 1, "a close frame with a one-byte payload");
      if (len >= 2) {
        int code =
            static_cast<unsigned char>(payload[0]) << 8 | static_cast<unsigned char>(payload[1]);
        // Two bytes, high one first: 03 E8 is 1000. The four excluded codes are reserved by the
        // WebSocket protocol and may not appear in a close frame.
        bool ok = code >= 1000 && code <= 4999 && code != 1004 && code != 1005 && code != 1006 &&
                  code != 1015;
        check(ok, "a close frame with a code that may not be sent", std::to_string(code));
      }
    }
    if (op == 0x1) {
      checkEnvelope(payload);
      texts.emplace_back(payload);
    }
    p += header + static_cast<size_t>(len);
  }
  if (atEnd) check(p == in_.size(), "the connection ended inside a frame");
  // Forget what was checked so a long-lived connection's buffer stays small.
  in_.erase(framesFrom, p - framesFrom);
  return texts;
}

// A single final frame, masked as the protocol demands of clients. The key is fixed, so equal
// payloads give equal bytes and a run can be repeated. A 200-byte text starts 81 FE 00 C8, then
// the key.
std::string clientFrame(int opcode, std::string_view payload) {
  static constexpr unsigned char kKey[4] = {0x37, 0xfa, 0x21, 0x3d};
  std::string f;
  f.push_back(static_cast<char>(0x80 | opcode));
  if (payload.size() < 126) {
    f.push_back(static_cast<char>(0x80 | payload.size()));
  } else if (payload.size() <= 0xffff) {
    f.push_back(static_cast<char>(0x80 | 126));
    f.push_back(static_cast<char>(payload.size() >> 8));
    f.push_back(static_cast<char>(payload.size() & 0xff));
  } else {
    f.push_back(static_cast<char>(0x80 | 127));
    for (int i = 7; i >= 0; --i) f.push_back(static_cast<char>((payload.size() >> (8 * i)) & 0xff));
  }
  f.append(reinterpret_cast<const char*>(kKey), 4);
  for (size_t i = 0; i < payload.size(); ++i)
    f.push_back(static_cast<char>(payload[i] ^ kKey[i % 4]));
  return f;
}

// Both values go into the query as they are, so they must need no percent-encoding.
std::string upgradeRequest(std::string_view peerId, std::string_view token) {
  std::string r = "GET /ws?peerId=";
  r += peerId;
  if (!token.empty()) {
    r += "&token=";
    r += token;
  }
  r += " HTTP/1.1\r\nHost: 127.0.0.1:5111\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
       "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
  return r;
}

// Decodes the message, rebuilds it from the known fields and encodes it again. The texts must
// match byte for byte, so an unknown field, another key order or stray spacing fails as well.
void checkEnvelope(std::string_view payload) {
  wire::ValuePtr v;
  check(wire::decode(payload, v), "the hub wrote a text frame that does not decode", payload);
  check(v && v->isObject(), "the hub wrote a message that is not an object", payload);
  const wire::Value* ts = v->find("timestamp");
  check(ts && ts->kind() == wire::Value::Kind::Number, "a message without a timestamp", payload);
  wire::inboundMessage m;
  check(wire::decodeInbound(payload, m), "the hub wrote an envelope it cannot read back", payload);
  wire::outboundMessage again;
  again.Type = m.Type;
  again.Data = m.Data;
  again.FromPeerId = m.FromPeerId;
  again.TargetPeer = m.TargetPeer;
  again.NetworkName = m.NetworkName;
  again.Timestamp = static_cast<int64_t>(ts->asNumber());
  std::string text;
  wire::encodeOutbound(again, text);
  check(text == payload, "the hub wrote an envelope that is not in canonical form",
        std::string(payload) + "\n  re-encoded: " + text);
}

namespace {
server::Options oneShard(server::Options o) {
  o.Shards = 1;  // driven on the calling thread, pass by pass
  return o;
}
}  // namespace

Harness::Harness(server::Options opts) : hub_(server::NewServer(oneShard(std::move(opts)))) {}

std::unique_ptr<ClientEnd> Harness::connect() {
  int fds[2];
  check(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) == 0, "socketpair failed");
  ::fcntl(fds[0], F_SETFL, ::fcntl(fds[0], F_GETFL) | O_NONBLOCK);
  auto end = std::make_unique<ClientEnd>();
  end->fd = fds[0];
  asio::ip::tcp::socket s(ioc_);
  boost::system::error_code ec;
  // The descriptor is a Unix socket under a TCP label, to fit the socket type handed to
  // serveConnection. From here s owns fds[1], while the ClientEnd closes fds[0].
  s.assign(asio::ip::tcp::v4(), fds[1], ec);
  check(!ec, "cannot adopt the socket", ec.message());
  hub_->serveConnection(std::move(s));
  return end;
}

bool Harness::runOnce() {
  // poll() leaves the context stopped once it runs out of work, and a stopped one runs no
  // handlers.
  ioc_.restart();
  bool moved = ioc_.poll() > 0;
  // driveShards stands first so that it runs even when the poll already made progress.
  return hub_->driveShards() > 0 || moved;
}

void Harness::addResident(std::string peerId, std::string network, std::string token) {
  residents_.push_back({std::move(peerId), std::move(network), std::move(token), nullptr, 0});
  admit(residents_.back());
}

// Sends the upgrade and the announce frame together, then waits for both the 101 answer and the
// hub's own record of the peer in its network. The check inside the wait reports a refusal at
// once.
void Harness::admit(Resident& r) {
  auto end = connect();
  std::string bytes = upgradeRequest(r.peerId, r.token);
  if (!r.network.empty()) {
    std::string announce = "{\"type\":\"announce\",\"networkName\":";
    wire::encodeString(r.network, announce);
    announce += "}";
    bytes += clientFrame(0x1, announce);
  }
  end->send(bytes);
  ClientEnd* e = end.get();
  settle({e}, [&] {
    check(!e->sawEnd(), "a resident was not admitted", e->received());
    e->takeFrames(false);
    auto info = hub_->getPeerInfo(r.peerId);
    return e->framesFrom != std::string::npos && info &&
           (r.network.empty() || info->NetworkName == r.network);
  });
  e->takeFrames(false);
  r.end = std::move(end);
  auto conn = hub_->getConn(r.peerId);
  check(conn.has_value(), "a resident has no connection");
  // Tells this connection from a later one under the same peer id; restore() compares it.
  r.rank = conn->rank;
}

// A resident is kept only if its id still maps to the same connection and its end is open. An
// input may have taken over the id, so finding it registered is not enough.
void Harness::restore() {
  for (auto& r : residents_) {
    auto conn = hub_->getConn(r.peerId);
    if (conn && conn->rank == r.rank && !r.end->sawEnd()) continue;
    r.end.reset();  // closes our end; the hub's end of it has already gone or goes now
    r.rank = 0;
    admit(r);
  }
  settle({}, [] { return true; });
  auto& h = *hub_;
  check(h.wsConns.size() == residents_.size(), "a connection is still registered after its end");
  check(h.peerData.size() == residents_.size(), "a peer record outlived its connection");
}

void Harness::resetLeftovers() {
  auto& h = *hub_;
  // Both must match: a resident's id in a network other than its own is a leftover too.
  auto isResident = [&](const std::string& id, const std::string& network) {
    for (auto& r : residents_)
      if (r.peerId == id && r.network == network) return true;
    return false;
  };
  // A departure leaves every network it joined and its hub record: only the residents' own
  // are left.
  std::vector<std::pair<std::string, std::string>> stale;
  h.networkPeers.forEach([&](const std::string& network, const server::PeerId& id) {
    if (!isResident(id.str(), network)) stale.emplace_back(network, id.str());
  });
  // The detail is built even when the check passes, and front() on an empty vector is undefined,
  // hence the conditional.
  check(stale.empty(), "a membership outlived its connection",
        stale.empty() ? std::string() : stale.front().first + " " + stale.front().second);
  for (const auto& hub : h.getConnectedHubs())
    check(isResident(hub.PeerId, hub.NetworkName), "a hub record outlived its connection",
          hub.PeerId);
  // A time far past every window forgets every signal remembered.
  h.relayed.prune(std::numeric_limits<int64_t>::max());
  // Emptied so that one input's signals cannot change how the next is handled.
  h.crossHubCache.clear();
}

}  // namespace vostrel::fuzz
