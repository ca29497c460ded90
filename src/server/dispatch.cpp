// Dispatch of every message read on a peer connection: decode, relay envelope, then the
// handler for its type. Types are compared byte for byte. No activity time is stamped per
// message: nothing reads it (liveness goes by what the connection last read, on its shard).
#include "server/events.h"
#include "server/server.h"
#include "util/clock.h"
#include "util/text.h"

namespace vostrel::server {

using util::MessageKind;
using wire::Value;

namespace {

MessageKind kindOf(const std::string& t) {
  switch (t.size()) {
    case 4:
      if (t == "ping") return MessageKind::Ping;
      break;
    case 5:
      if (t == "offer") return MessageKind::Offer;
      if (t == "leave") return MessageKind::Leave;
      break;
    case 6:
      if (t == "answer") return MessageKind::Answer;
      break;
    case 7:
      if (t == "goodbye") return MessageKind::Goodbye;
      break;
    case 8:
      if (t == "announce") return MessageKind::Announce;
      break;
    case 11:
      if (t == "ice-servers") return MessageKind::IceServers;
      break;
    case 13:
      if (t == "ice-candidate") return MessageKind::IceCandidate;
      break;
  }
  return MessageKind::Other;
}

}  // namespace

void Server::handleMessage(net::PeerConnection& c, std::string_view bytes) {
  // Decoded into buffers kept by the thread: a relayed message allocates nothing here.
  thread_local wire::inboundMessage m;
  thread_local wire::outboundMessage envelope;
  thread_local std::string peerId;
  util::Counters& stats = c.shard().stats();
  if (!wire::decodeInbound(bytes, m, false)) {
    stats.count(MessageKind::Malformed);
    return;  // dropped without a word
  }

  Peer& p = peerOf(c);

  const MessageKind kind = kindOf(m.Type);
  stats.count(kind);
  switch (kind) {
    case MessageKind::Ping:
      handlePing(c);
      return;
    case MessageKind::Announce:
      handleAnnounce(c, m);
      return;
    case MessageKind::IceServers:
      handleIceServers(c);
      return;
    case MessageKind::Leave:
      handleLeave(c, util::firstNonEmpty(m.NetworkName, "global"));
      return;
    case MessageKind::Offer:
    case MessageKind::Answer:
    case MessageKind::IceCandidate:
    case MessageKind::Goodbye:
      break;
    default:
      // A fresh signed token on the open connection; with none in use, nothing, as for
      // "cleanup", "peer-discovered" and every other type.
      if (verifier_ && m.Type == "refresh-token") handleRefresh(c, m);
      return;
  }
  const bool isSignal = kind != MessageKind::Goodbye;

  // The relay envelope: the sender as the message names it, the hub's time. The data goes out
  // in the form it was decoded to.
  peerId.clear();
  p.id.appendTo(peerId);
  envelope.Type = m.Type;
  envelope.Data = nullptr;
  envelope.DataJson = m.DataJson;
  envelope.FromPeerId = util::firstNonEmpty(m.FromPeerId, peerId);
  envelope.TargetPeer = m.TargetPeer;
  envelope.NetworkName = util::firstNonEmpty(m.NetworkName, "global");
  envelope.Timestamp = util::nowMs();

  if (isSignal) {
    handleSignaling(c, m, envelope);
  } else {
    handleGoodbye(c, envelope);
  }
}

void Server::handlePing(net::PeerConnection& c) {
  Peer& p = peerOf(c);
  // A connection that is no longer registered (after its "goodbye") is not answered.
  if (!wsConns.isCurrent(p.id, p.rank)) return;
  const std::string id = p.id.str();
  wire::outboundMessage pong;
  pong.Type = "pong";
  pong.Data = Value::makeObject({{"timestamp", Value::makeInt(util::nowMs())}});
  pong.FromPeerId = "system";
  pong.TargetPeer = id;
  pong.NetworkName = "global";
  pong.Timestamp = util::nowMs();
  c.send(encodeFrame(pong));
}

void Server::handleGoodbye(net::PeerConnection& c, const wire::outboundMessage& envelope) {
  Peer& p = peerOf(c);
  tellDeparture(p, envelope);
  for (Mesh* mesh : meshes_) mesh->goodbye(p.id, p.rank, envelope);
  // Only a connection that still holds its registrations says goodbye for the peer.
  if (events_ && wsConns.isCurrent(p.id, p.rank)) events_->goodbye(p.id, p.rank, envelope.DataJson);
  cleanupPeer(c);  // the connection stays open and goes on reading
}

}  // namespace vostrel::server
