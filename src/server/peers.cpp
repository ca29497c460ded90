// The life of a peer connection: admission, the sends every other part uses, and departure.
//
// A connection is admitted by handleWS, registered in wsConns and peerData, read by its
// PeerSession (which hands each message to handleMessage and the end of the read to onEnd),
// and removed by cleanupPeer. Removal acts only on what belongs to the connection that
// triggers it, so an older connection under a peer id that a newer one has taken over never
// removes the newer one's registrations, whatever the timing.
#include <openssl/crypto.h>

#include "server/server.h"
#include "util/clock.h"
#include "util/text.h"

namespace vostrel::server {

namespace http = boost::beast::http;
using wire::Value;

namespace {

bool isPeerId(std::string_view id) {
  if (id.size() != 40) return false;
  for (char c : id) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// Byte-for-byte equality that takes as long whatever the bytes are.
bool sameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool headerHas(const net::HttpRequest& req, http::field f, std::string_view token) {
  auto range = req.equal_range(f);
  for (auto it = range.first; it != range.second; ++it) {
    auto v = it->value();
    if (net::headerHasToken(std::string_view(v.data(), v.size()), token)) return true;
  }
  return false;
}

// The request is a WebSocket opening handshake we can accept.
bool isHandshake(const net::HttpRequest& req) {
  if (!headerHas(req, http::field::connection, "upgrade")) return false;
  if (!headerHas(req, http::field::upgrade, "websocket")) return false;
  if (!headerHas(req, http::field::sec_websocket_version, "13")) return false;
  auto key = req[http::field::sec_websocket_key];
  return net::validWebsocketKey(std::string_view(key.data(), key.size()));
}

}  // namespace

// The text is encoded straight behind room for the longest header, which then moves up to
// meet it.
net::FramePtr Server::encodeFrame(const wire::outboundMessage& m) {
  constexpr size_t kRoom = 10;
  auto buf = std::make_shared<std::string>();
  // Room for the whole frame, so the text is written without growing the buffer: the envelope's
  // keys and time stamp take under 100 bytes.
  buf->reserve(kRoom + 112 + m.Type.size() + m.FromPeerId.size() + m.TargetPeer.size() +
               m.NetworkName.size() + (m.DataJson.empty() ? 256 : m.DataJson.size()));
  buf->resize(kRoom);
  wire::encodeOutbound(m, *buf);
  size_t len = buf->size() - kRoom;
  size_t h = net::ws::frameHeaderSize(len);
  net::ws::writeFrameHeader(buf->data() + kRoom - h, net::ws::Opcode::Text, len);
  buf->erase(0, kRoom - h);
  return buf;
}

Server::FrameParts::FrameParts(const wire::outboundMessage& m) {
  wire::encodeOutboundHead(m, head_);
  auto tail = std::make_shared<std::string>();
  wire::encodeOutboundTail(m, *tail);
  tail_ = std::move(tail);
}

net::OutFrame Server::FrameParts::frameFor(std::string_view target) {
  std::string id;
  wire::encodeString(target, id);
  if (id.size() != framedFor_) {
    // Every target of one length shares one frame header; peer ids all have one length.
    const size_t len = head_.size() + id.size() + tail_->size();
    auto head = std::make_shared<std::string>();
    head->resize(net::ws::frameHeaderSize(len));
    net::ws::writeFrameHeader(head->data(), net::ws::Opcode::Text, len);
    *head += head_;
    framedHead_ = std::move(head);
    framedFor_ = id.size();
  }
  return net::OutFrame(framedHead_, std::move(id), tail_);
}

void Server::handleWS(net::HttpExchange& ex) {
  const auto& req = ex.request();
  std::string peerId = net::queryValue(ex.target().rawQuery, "peerId").value_or("");

  if (!opts.AuthToken.empty()) {
    bool ok = false;
    auto auth = req[http::field::authorization];
    std::string_view header(auth.data(), auth.size());
    if (header.size() >= 7 && header.substr(0, 7) == "Bearer ")
      ok = sameSecret(header.substr(7), opts.AuthToken);
    if (!ok) {
      auto token = net::queryValue(ex.target().rawQuery, "token");
      ok = token && sameSecret(*token, opts.AuthToken);
    }
    if (!ok) {
      ex.respond(net::textError(401, "unauthorized"));
      return;
    }
  }
  if (!isPeerId(peerId)) {
    ex.respond(net::textError(403, "invalid peerId"));
    return;
  }
  if (!isHandshake(req)) {
    net::HttpResponse r = net::textError(400, "Bad Request");
    r.headers.emplace_back("Sec-Websocket-Version", "13");
    ex.respond(std::move(r));
    return;
  }

  auto key = req[http::field::sec_websocket_key];
  auto answer = std::make_shared<const std::string>(
      "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
      "Sec-WebSocket-Accept: " +
      net::websocketAccept(std::string_view(key.data(), key.size())) + "\r\n\r\n");
  std::string leftover;
  auto socket = ex.takeSocket(leftover);
  auto conn = std::make_shared<net::PeerSession>(std::move(socket), std::move(leftover),
                                                 static_cast<uint64_t>(opts.MaxMessageBytes),
                                                 static_cast<net::PeerSession::Handler*>(this),
                                                 ex.remoteAddress());
  conn->peerId = peerId;
  conn->sendRaw(answer);

  bool admitted = false;
  {
    std::lock_guard<std::mutex> lk(wsMu);
    auto it = wsConns.find(peerId);
    if (it != wsConns.end()) {
      it->second->replace();  // the older connection ends at once, told why by close 4001
      wsConns.erase(it);
    }
    if (static_cast<int64_t>(wsConns.size()) < opts.MaxConnections) {
      wsConns.emplace(peerId, conn);
      conn->admission = ++admissions;
      admitted = true;
    }
  }
  if (!admitted) {
    conn->refuse(std::make_shared<const std::string>(
        net::ws::buildCloseFrame(1008, "max connections")));
    return;
  }

  {
    peerInfo info;
    info.PeerId = peerId;
    info.ConnectedAt = util::nowMs();
    info.LastActivity = util::nowMs();
    info.RemoteAddress = ex.remoteAddress();
    info.Connected = true;
    info.admission = conn->admission;
    std::lock_guard<std::mutex> lk(peersMu);
    // Of two admissions under one id at the same moment, the later one's record stays.
    auto it = peerData.find(peerId);
    if (it == peerData.end()) {
      peerData.emplace(peerId, std::move(info));
    } else if (it->second.admission < info.admission) {
      it->second = std::move(info);
    }
  }

  wire::outboundMessage hello;
  hello.Type = "connected";
  hello.Data = Value::makeObject({{"peerId", Value::makeString(peerId)}});
  hello.FromPeerId = "system";
  hello.NetworkName = "global";
  hello.Timestamp = util::nowMs();
  sendToConn(conn, hello);
  {
    std::lock_guard<std::mutex> lk(sessionsMu_);
    sessions_.emplace(conn->id(), conn);
  }
  conn->start();
}

void Server::onMessage(net::PeerSession& s, std::string_view message) {
  handleMessage(s, s.peerId, message);
}

void Server::onEnd(net::PeerSession& s, const net::ws::ReadFailure& why) {
  {
    std::lock_guard<std::mutex> lk(sessionsMu_);
    sessions_.erase(s.id());
  }
  handleDisconnect(s, s.peerId, net::ws::readErrorText(why));
}

void Server::handleDisconnect(net::PeerSession& s, const std::string& peerId,
                              const std::string& reason) {
  // While a newer connection holds the peer id the peer has not gone: nobody is told.
  Conn current = getConn(peerId);
  if (!current || current.get() == &s) {
    std::string network = "global";
    bool isHub = false;
    {
      std::lock_guard<std::mutex> lk(peersMu);
      auto it = peerData.find(peerId);
      if (it != peerData.end() && it->second.admission == s.admission) {
        network = std::string(util::firstNonEmpty(it->second.NetworkName, "global"));
        isHub = it->second.IsHub;
      }
    }
    wire::outboundMessage m;
    m.Type = "peer-disconnected";
    m.Data = Value::makeObject({{"isHub", Value::makeBool(isHub)},
                                {"peerId", Value::makeString(peerId)},
                                {"reason", Value::makeString(reason)},
                                {"timestamp", Value::makeInt(util::nowMs())}});
    m.FromPeerId = "system";
    m.NetworkName = std::move(network);
    m.Timestamp = util::nowMs();
    broadcastToOthers(peerId, std::move(m));
  }
  cleanupPeer(s, peerId);
}

void Server::cleanupPeer(net::PeerSession& s, const std::string& peerId) {
  {
    std::lock_guard<std::mutex> lk(wsMu);
    auto it = wsConns.find(peerId);
    if (it != wsConns.end() && it->second.get() == &s) wsConns.erase(it);
  }
  {
    std::lock_guard<std::mutex> lk(peersMu);
    auto it = peerData.find(peerId);
    if (it != peerData.end() && it->second.admission == s.admission) peerData.erase(it);
  }
  // Whatever this connection's announces registered: its hub record, whatever the latest
  // announce said, and its membership in every network it joined. Forgotten once removed.
  auto own = std::move(s.announced);
  s.announced = {};
  {
    std::lock_guard<std::mutex> lk(hubsMu);
    auto it = hubs.find(peerId);
    if (it != hubs.end() && it->second.admission == s.admission) hubs.erase(it);
  }
  for (const auto& network : own.networks) leaveNetwork(s, peerId, network);
}

void Server::leaveNetwork(net::PeerSession& s, const std::string& peerId,
                          const std::string& network) {
  bool removed = false;
  {
    std::lock_guard<std::mutex> lk(networkMu);
    auto net = networkPeers.find(network);
    if (net != networkPeers.end()) {
      auto member = net->second.find(peerId);
      if (member != net->second.end() && member->second == s.admission) {
        net->second.erase(member);
        removed = true;
        if (net->second.empty()) networkPeers.erase(net);
      }
    }
  }
  if (removed) crossHubCache.erase(network, peerId);
}

bool Server::sendToConn(const Conn& conn, const wire::outboundMessage& m) {
  if (!conn) return false;
  conn->send(encodeFrame(m));
  return true;
}

bool Server::forwardToLocalTarget(const std::string& peerId, const wire::outboundMessage& m) {
  return sendToConn(getConn(peerId), m);
}

int Server::broadcastToOthers(const std::string& sender, wire::outboundMessage m) {
  std::vector<std::pair<std::string, Conn>> targets;
  {
    std::lock_guard<std::mutex> lk(wsMu);
    targets.reserve(wsConns.size());
    for (const auto& [id, conn] : wsConns)
      if (id != sender) targets.emplace_back(id, conn);
  }
  if (targets.empty()) return 0;
  FrameParts parts(m);
  for (const auto& [id, conn] : targets) conn->send(parts.frameFor(id));
  return static_cast<int>(targets.size());
}

Conn Server::getConn(const std::string& peerId) {
  std::lock_guard<std::mutex> lk(wsMu);
  auto it = wsConns.find(peerId);
  return it == wsConns.end() ? nullptr : it->second;
}

std::optional<peerInfo> Server::getPeerInfo(const std::string& peerId) {
  std::lock_guard<std::mutex> lk(peersMu);
  auto it = peerData.find(peerId);
  if (it == peerData.end()) return std::nullopt;
  return it->second;
}

size_t Server::connectionsSize() {
  std::lock_guard<std::mutex> lk(wsMu);
  return wsConns.size();
}

}  // namespace vostrel::server
