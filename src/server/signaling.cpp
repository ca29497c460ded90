// Signal routing: offers, answers and ICE candidates reach a connected target in the network
// the signal names; a signal whose target is not connected here goes to the meshes (the
// bootstrap links relay it once per window and connection, see bootstrap_mesh.h).
#include "server/server.h"
#include "util/clock.h"
#include "util/sha1.h"
#include "util/text.h"

namespace vostrel::server {

std::string Server::hashSignalData(const ValuePtr& data) {
  std::string json;
  wire::encode(data, json);
  return util::sha1Hex(json);
}

void Server::handleSignaling(net::PeerConnection& c, const wire::inboundMessage& m,
                             const wire::outboundMessage& envelope) {
  const std::string& target = m.TargetPeer;
  util::Counters& stats = c.shard().stats();
  if (target.empty()) {
    stats.count(util::SignalDrop::NoTarget);
    return;
  }

  // Only a valid peer id can be connected here.
  if (auto id = PeerId::parse(target)) {
    if (auto e = wsConns.find(*id)) {
      // The target's network: its latest announce's, "global" before any.
      if (peerData.inNetwork(*id, util::firstNonEmpty(m.NetworkName, "global"))) {
        sendTo(e->conn, encodeFrame(envelope));
        stats.count(util::SignalRoute::Local);
      } else {
        stats.count(util::SignalDrop::NetworkMismatch);
      }
      return;
    }
  }

  Peer& p = peerOf(c);
  RemoteSignal s{m.Type, &p.id, target, m.DataJson, &envelope};
  // The first mesh that knows where the target is takes it; failing that, the last one (the
  // bootstrap links, which relay to every hub they reach).
  for (size_t i = 0; i < meshes_.size(); ++i) {
    if (i + 1 == meshes_.size() || meshes_[i]->knows(target)) {
      meshes_[i]->deliver(s);
      return;
    }
  }
}

void Server::performCleanup() { relayed.prune(util::nowMs()); }

}  // namespace vostrel::server
