// The life of a peer connection: admission, the sends every other part uses, and departure.
//
// The opening handshake is checked on the control thread (handleWS); the connection is then
// handed to a shard, which admits it (adopt: replacement, the limit, the record, "connected")
// and reads it with a PeerConnection, whose messages go to handleMessage and whose end goes
// to onEnd. Removal acts only on what carries the connection's own admission rank, so an
// older connection under a peer id that a newer one has taken over never removes the newer
// one's registrations, whatever the timing.
#include <algorithm>
#include <boost/beast/http.hpp>

#include "net/frames.h"
#include "net/http_session.h"
#include "net/ws_accept.h"
#include "server/events.h"
#include "server/server.h"
#include "util/clock.h"
#include "util/text.h"

namespace vostrel::server {

namespace http = boost::beast::http;
using wire::Value;

net::FramePtr Server::encodeFrame(const wire::outboundMessage& m) {
  // The envelope's keys and time stamp take under 112 bytes.
  size_t hint = 112 + m.Type.size() + m.FromPeerId.size() + m.TargetPeer.size() +
                m.NetworkName.size() + (m.DataJson.empty() ? 256 : m.DataJson.size());
  return net::buildTextFrame(hint, [&m](std::string& out) { wire::encodeOutbound(m, out); });
}

Server::FrameParts::FrameParts(const wire::outboundMessage& m) : frame_(head(m), tail(m)) {}

std::string Server::FrameParts::head(const wire::outboundMessage& m) {
  std::string s;
  wire::encodeOutboundHead(m, s);
  return s;
}

std::string Server::FrameParts::tail(const wire::outboundMessage& m) {
  std::string s;
  wire::encodeOutboundTail(m, s);
  return s;
}

net::OutFrame Server::FrameParts::frameFor(std::string_view target) {
  std::string id;
  wire::encodeString(target, id);
  return frame_.forTarget(std::move(id));
}

void Server::handleWS(net::HttpExchange& ex) {
  const auto& req = ex.request();
  if (closingPeers_.load()) {
    // The shards are closing every peer: a newcomer would only be closed in turn.
    ex.respond(net::textError(503, "shutting down"));
    return;
  }
  std::string peerId = net::queryValue(ex.target().rawQuery, "peerId").value_or("");
  auto refuse = [&](util::Admission what) {
    controlStats_.count(what);
    if (util::logEnabled(util::LogLevel::Info))
      logRefusal(what, ex.remoteAddress(),
                 std::string_view(req.target().data(), req.target().size()), {});
  };
  // Not a WebSocket opening handshake this hub speaks.
  auto refuseBadRequest = [&] {
    refuse(util::Admission::BadRequest);
    net::HttpResponse r = net::textError(400, "Bad Request");
    r.headers.emplace_back("Sec-Websocket-Version", "13");
    ex.respond(std::move(r));
  };

  Grant grant;
  if (identityChecks()) {
    // Refusals a browser's page can read: the handshake must be one to complete it.
    auto answer = net::upgradeAnswer(req);
    if (!answer) return refuseBadRequest();
    auto checked = checkIdentity(ex, peerId);
    if (auto* no = std::get_if<Refusal>(&checked)) {
      refuseUpgraded(ex, std::move(*answer), no->code, no->reason);
      return;
    }
    grant = std::move(std::get<Grant>(checked));
  } else if (!opts.AuthToken.empty() && !sharedTokenPresented(ex)) {
    refuse(util::Admission::Unauthorized);
    ex.respond(net::textError(401, "unauthorized"));
    return;
  }
  auto id = PeerId::parse(peerId);
  if (!id) {
    refuse(util::Admission::InvalidPeerId);
    ex.respond(net::textError(403, "invalid peerId"));
    return;
  }
  auto answer = net::upgradeAnswer(req);
  if (!answer) return refuseBadRequest();
  std::string leftover;
  // The shard's epoll takes the descriptor over (with TLS, the session goes with it). Held
  // so that a task that never runs still closes it.
  auto transport =
      std::make_shared<std::unique_ptr<net::Transport>>(net::takeTransport(ex, leftover));
  if (!*transport) return;
  net::Shard& shard = *shards_[nextShard_.fetch_add(1, std::memory_order_relaxed) % shards_.size()];
  shard.post([this, &shard, transport, leftover = std::move(leftover), id = *id,
              remote = ex.remoteAddress(), answer = std::move(*answer),
              grant = std::move(grant)]() mutable {
    adopt(shard, std::move(*transport), std::move(leftover), id, std::move(remote),
          std::move(answer), std::move(grant));
  });
}

void Server::adopt(net::Shard& shard, std::unique_ptr<net::Transport> transport,
                   std::string leftover, PeerId id, std::string remote, net::FramePtr answer,
                   Grant grant) {
  auto context = std::make_unique<Peer>(id);
  Peer& peer = *context;
  const int fd = transport->fd();
  auto owned = std::make_unique<net::PeerConnection>(
      std::move(transport), static_cast<uint64_t>(opts.MaxMessageBytes),
      static_cast<net::PeerConnection::Handler*>(this), std::move(context));
  net::PeerConnection& conn = *owned;
  if (!shard.adopt(std::move(owned), fd)) return;  // the transport closed the descriptor
  conn.sendControl(std::move(answer));

  // An id another hub knows as another holder's is refused before the table is asked.
  bool takenElsewhere = false;
  if (!grant.holder.empty())
    for (Mesh* m : meshes_) takenElsewhere = takenElsewhere || !m->mayHold(id, grant.holder);
  auto admission = grant.holder.empty() ? wsConns.admit(id, conn.ref(), opts.MaxConnections)
                   : takenElsewhere
                       ? ConnectionTable::Admission{0, false, std::nullopt, true}
                       : wsConns.admit(id, conn.ref(), opts.MaxConnections, grant.holder,
                                       net::Shard::nowMs(), kOwnerHoldMs);
  if (admission.taken) {
    shard.stats().count(util::Admission::Unauthorized);
    conn.refuse(idTakenFrame());
    return;
  }
  peer.rank = admission.rank;
  peer.allowedNetworks = std::move(grant.networks);
  peer.tokenExp = grant.tokenExp;
  // The older connection under the id ends at once, told why by close 4001.
  if (admission.replaced)
    onConnection(*admission.replaced, [](net::PeerConnection& c) { c.replace(); });
  if (!admission.admitted) {
    shard.stats().count(util::Admission::Full);
    if (util::logEnabled(util::LogLevel::Info))
      logRefusal(util::Admission::Full, remote, {}, id.str());
    static const net::FramePtr full =
        std::make_shared<const std::string>(net::ws::buildCloseFrame(1008, "max connections"));
    conn.refuse(full);
    return;
  }
  shard.stats().count(admission.replaced ? util::Admission::Replaced : util::Admission::Admitted);
  if (util::logEnabled(util::LogLevel::Debug))
    util::logEvent(util::LogLevel::Debug, "peer_connected",
                   {{"peer", id.str()},
                    {"remote", remote},
                    {"shard", shard.index()},
                    {"replaced", admission.replaced.has_value()}});
  if (events_) events_->admitted(id, peer.rank, remote);
  peerData.admit(id, peer.rank, std::move(remote), util::nowMs());
  for (Mesh* m : meshes_) m->admitted(id, peer.rank, grant.holder);

  wire::outboundMessage hello;
  hello.Type = "connected";
  hello.Data = Value::makeObject({{"peerId", Value::makeString(id.str())}});
  hello.FromPeerId = "system";
  hello.NetworkName = "global";
  hello.Timestamp = util::nowMs();
  conn.send(encodeFrame(hello));
  if (!opts.TurnSecret.empty()) conn.send(iceServersFrame(id));
  watchTokenExpiry(conn);
  conn.start(std::move(leftover));
}

void Server::onConnection(net::ConnRef ref, std::function<void(net::PeerConnection&)> f) {
  net::Shard* shard = ref.shard < shardPtrs_.size() ? shardPtrs_[ref.shard] : nullptr;
  if (!shard) return;
  auto run = [shard, ref, f = std::move(f)] {
    if (auto* c = shard->find(ref)) f(static_cast<net::PeerConnection&>(*c));
  };
  if (net::Shard::current() == shard) {
    run();
  } else {
    shard->post(std::move(run));
  }
}

void Server::sendTo(net::ConnRef ref, net::OutFrame frame, net::Gate gate) {
  // Sent on behalf of the connection being handled, if any: the one a full queue holds back.
  net::Shard::send(shardPtrs_, ref, std::move(frame), false, net::PeerConnection::handlingNow(),
                   std::move(gate));
}

void Server::onMessage(net::PeerConnection& c, std::string_view message) {
  handleMessage(c, message);
}

void Server::onEnd(net::PeerConnection& c, const net::ws::ReadFailure& why) {
  handleDisconnect(c, net::ws::readErrorText(why));
}

void Server::onCloseCut(net::PeerConnection& c) {
  if (c.endCause() == util::Departure::Shutdown) shutdownUndelivered_.fetch_add(1);
}

void Server::handleDisconnect(net::PeerConnection& c, const std::string& reason) {
  Peer& p = peerOf(c);
  if (p.rank == 0) return;  // never admitted (refused at the limit)
  const util::Departure cause = c.endCause();
  c.shard().stats().count(cause);
  if (cause == util::Departure::Overflow && util::logEnabled(util::LogLevel::Info))
    logDroppedPeer(p);
  if (util::logEnabled(util::LogLevel::Debug))
    util::logEvent(util::LogLevel::Debug, "peer_disconnected",
                   {{"peer", p.id.str()}, {"cause", util::name(cause)}, {"reason", reason}});
  // While a newer connection holds the peer id, here or on another hub, the peer has not gone:
  // nobody is told. While the hub closes every peer, the local ones are not told either (each
  // would be told of every other), but the other hubs are.
  auto current = wsConns.find(p.id);
  bool tell = !current || current->rank == p.rank;
  for (Mesh* mesh : meshes_) tell = tell && !mesh->heldElsewhere(p.id, p.rank);
  wire::outboundMessage m;
  if (tell) {
    std::string network = "global";
    bool isHub = false;
    if (auto rec = peerData.get(p.id); rec && rec->admission == p.rank) {
      network = std::string(util::firstNonEmpty(rec->NetworkName, "global"));
      isHub = rec->IsHub;
    }
    const std::string id = p.id.str();
    m.Type = "peer-disconnected";
    m.Data = Value::makeObject({{"isHub", Value::makeBool(isHub)},
                                {"peerId", Value::makeString(id)},
                                {"reason", Value::makeString(reason)},
                                {"timestamp", Value::makeInt(util::nowMs())}});
    m.FromPeerId = "system";
    m.NetworkName = std::move(network);
    m.Timestamp = util::nowMs();
    if (!closingPeers_.load()) tellDeparture(p, m);
  }
  for (Mesh* mesh : meshes_) mesh->left(p.id, p.rank, tell ? &m : nullptr);
  if (events_) events_->departed(p.id, p.rank, util::name(cause), reason);
  cleanupPeer(c);
}

void Server::tellDeparture(const Peer& p, const wire::outboundMessage& m) {
  const std::string id = p.id.str();
  if (opts.ScopedDepartures) {
    static const std::vector<std::string> none;
    tellSharing(p.networks ? *p.networks : none, id, m);
  } else {
    broadcastToOthers(id, m);
  }
}

void Server::cleanupPeer(net::PeerConnection& c) {
  Peer& p = peerOf(c);
  p.departed = true;  // signals already on their way are not handed to it
  wsConns.remove(p.id, p.rank);
  peerData.remove(p.id, p.rank);
  // Whatever this connection's announces registered: its hub record, whatever the latest
  // announce said, and its membership in every network it joined. Forgotten once removed.
  hubs.remove(p.id, p.rank);
  auto joined = std::move(p.networks);
  p.isHub = false;
  if (joined)
    for (const auto& network : *joined) leaveNetwork(p, network);
}

void Server::leaveNetwork(Peer& p, const std::string& network) {
  if (networkPeers.leave(network, p.id, p.rank)) crossHubCache.erase(network, p.id.str());
}

bool Server::forwardToLocalTarget(const std::string& peerId, const wire::outboundMessage& m) {
  auto id = PeerId::parse(peerId);
  if (!id) return false;
  auto e = wsConns.find(*id);
  if (!e) return false;
  sendTo(e->conn, encodeFrame(m));
  return true;
}

int Server::broadcastToOthers(const std::string& sender, const wire::outboundMessage& m) {
  auto senderId = PeerId::parse(sender);
  auto targets = wsConns.snapshot(senderId ? &*senderId : nullptr);
  if (targets.empty()) return 0;
  FrameParts parts(m);
  std::string id;
  for (const auto& [target, ref] : targets) {
    id.clear();
    target.appendTo(id);
    sendTo(ref, parts.frameFor(id));
  }
  return static_cast<int>(targets.size());
}

std::optional<ConnEntry> Server::getConn(const std::string& peerId) {
  auto id = PeerId::parse(peerId);
  if (!id) return std::nullopt;
  return wsConns.find(*id);
}

std::optional<peerInfo> Server::getPeerInfo(const std::string& peerId) {
  auto id = PeerId::parse(peerId);
  if (!id) return std::nullopt;
  return peerData.get(*id);
}

size_t Server::connectionsSize() { return wsConns.size(); }

// MeshListener: what other hubs ask of this one, from any thread.

void Server::deliverLocal(const std::string& target, const wire::outboundMessage& m) {
  // A signal from another hub: counted as a peer's would be, on the thread the link runs on.
  if (forwardToLocalTarget(target, m)) {
    statsHere().count(util::SignalRoute::Local);
  } else {
    statsHere().count(util::SignalDrop::NoTarget);
  }
}

void Server::tellMembers(const std::string& network, const wire::outboundMessage& m) {
  forwardToLocalPeers(network, m);
}

void Server::tellEach(const std::vector<PeerId>& to, const wire::outboundMessage& m) {
  auto found = wsConns.findAll(to);
  if (found.empty()) return;
  FrameParts parts(m);
  std::string text;
  for (const auto& f : found) {
    text.clear();
    f.id.appendTo(text);
    sendTo(f.conn, parts.frameFor(text));
  }
}

void Server::tellEveryone(const std::string& except, const wire::outboundMessage& m) {
  broadcastToOthers(except, m);
}

void Server::tellSharing(const std::vector<std::string>& networks, const std::string& except,
                         const wire::outboundMessage& m) {
  auto ex = PeerId::parse(except);
  std::vector<PeerId> ids;
  for (const auto& network : networks) {
    auto members = networkPeers.members(network);
    ids.insert(ids.end(), members.begin(), members.end());
  }
  // A peer in several of the networks is told once.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  if (ex) std::erase(ids, *ex);
  tellEach(ids, m);
}

void Server::deliverSignal(const std::string& target, std::string_view network,
                           std::string_view envelopeJson) {
  auto id = PeerId::parse(target);
  if (!id) return;
  auto e = wsConns.find(*id);
  if (!e) return;
  // The same test as for a signal from a local peer, on the target's shard: the target's
  // network must be the one the signal names.
  sendTo(e->conn, net::makeTextFrame(envelopeJson),
         net::Gate{std::string(network), kRemoteSignalGate});
}

void Server::closeOlder(const PeerId& id, Rank rank) {
  auto e = wsConns.find(id);
  if (e && e->rank == rank) onConnection(e->conn, [](net::PeerConnection& c) { c.replace(); });
}

void Server::closeTaken(const PeerId& id, Rank rank) {
  auto e = wsConns.find(id);
  if (!e || e->rank != rank) return;
  wsConns.disown(id, rank);
  onConnection(e->conn, [](net::PeerConnection& c) {
    c.closeWith(idTakenFrame(), kIdTaken, util::Departure::Replaced);
  });
}

void Server::post(std::function<void()> task) {
  if (!shards_.empty()) shards_.front()->post(std::move(task));
}

}  // namespace vostrel::server
