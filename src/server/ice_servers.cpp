// "ice-servers": the TURN credentials of a peer, sent after "connected" and again whenever the
// peer asks (before they expire), when TURN_SECRET and TURN_URIS are set.
#include "server/server.h"
#include "server/turn_credentials.h"
#include "util/clock.h"

namespace vostrel::server {

net::FramePtr Server::iceServersFrame(const PeerId& id) {
  const std::string peerId = id.str();
  const int64_t now = util::nowMs();
  std::string data = iceServersData(opts.TurnUris, opts.TurnSecret, opts.TurnTtlS, peerId, now);
  wire::outboundMessage m;
  m.Type = "ice-servers";
  m.DataJson = data;
  m.FromPeerId = "system";
  m.TargetPeer = peerId;
  m.NetworkName = "global";
  m.Timestamp = now;
  return encodeFrame(m);
}

void Server::handleIceServers(net::PeerConnection& c) {
  Peer& p = peerOf(c);
  // Without TURN the type means nothing, as any unknown type; nor after "goodbye".
  if (opts.TurnSecret.empty() || !wsConns.isCurrent(p.id, p.rank)) return;
  c.send(iceServersFrame(p.id));
}

}  // namespace vostrel::server
