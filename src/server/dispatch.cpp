// Dispatch of every message read on a peer connection: decode, activity stamp, relay
// envelope, then the handler for its type. Types are compared byte for byte.
#include "server/server.h"
#include "util/clock.h"
#include "util/text.h"

namespace vostrel::server {

using wire::Value;

void Server::handleMessage(net::PeerSession& s, const std::string& peerId, std::string_view bytes) {
  // Decoded into buffers kept by the thread: a relayed message allocates nothing here.
  thread_local wire::inboundMessage m;
  thread_local wire::outboundMessage envelope;
  if (!wire::decodeInbound(bytes, m, false)) return;  // dropped without a word

  {
    std::lock_guard<std::mutex> lk(peersMu);
    auto it = peerData.find(peerId);
    if (it != peerData.end() && it->second.admission == s.admission)
      it->second.LastActivity = util::nowMs();
  }

  const std::string& type = m.Type;
  if (type == "ping") {
    if (getConn(peerId).get() == &s) handlePing(peerId);
    return;
  }
  bool isSignal = type == "offer" || type == "answer" || type == "ice-candidate";
  if (!isSignal && type != "goodbye") {
    if (type == "announce") handleAnnounce(s, peerId, m);
    return;  // "cleanup", "peer-discovered" and every other type: nothing
  }

  // The relay envelope: the sender as the message names it, the hub's time. The data goes out
  // in the form it was decoded to.
  envelope.Type = m.Type;
  envelope.Data = nullptr;
  envelope.DataJson = m.DataJson;
  envelope.FromPeerId = util::firstNonEmpty(m.FromPeerId, peerId);
  envelope.TargetPeer = m.TargetPeer;
  envelope.NetworkName = util::firstNonEmpty(m.NetworkName, "global");
  envelope.Timestamp = util::nowMs();

  if (isSignal) {
    handleSignaling(peerId, m, envelope);
  } else {
    handleGoodbye(s, peerId, envelope);
  }
}

void Server::handlePing(const std::string& peerId) {
  Conn conn = getConn(peerId);
  if (!conn) return;
  wire::outboundMessage pong;
  pong.Type = "pong";
  pong.Data = Value::makeObject({{"timestamp", Value::makeInt(util::nowMs())}});
  pong.FromPeerId = "system";
  pong.TargetPeer = peerId;
  pong.NetworkName = "global";
  pong.Timestamp = util::nowMs();
  sendToConn(conn, pong);
}

void Server::handleGoodbye(net::PeerSession& s, const std::string& peerId,
                           const wire::outboundMessage& envelope) {
  broadcastToOthers(peerId, envelope);
  cleanupPeer(s, peerId);  // the connection stays open and goes on reading
}

}  // namespace vostrel::server
