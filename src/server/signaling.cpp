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

  // Only a valid peer id can be connected here. The target's network is checked, and the
  // signal counted, on the target's shard where the frame is handed over (Server::admits).
  if (auto id = PeerId::parse(target)) {
    if (auto e = wsConns.find(*id)) {
      sendTo(e->conn, encodeFrame(envelope), net::Gate{envelope.NetworkName, kSignalGate});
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

bool Server::admits(net::Connection* c, const net::Gate& gate) {
  // Judged on the target's shard, inside its pass: its counters are this thread's.
  net::Shard* here = net::Shard::current();
  const bool counted = gate.kind == kSignalGate && here;
  util::Counters* stats = here ? &here->stats() : nullptr;
  // Gone, or no longer registered, while the signal crossed: as if it had not been found.
  Peer* p = c ? &peerOf(static_cast<net::PeerConnection&>(*c)) : nullptr;
  if (!p || p->departed) {
    if (counted) stats->count(util::SignalDrop::NoTarget);
    return false;
  }
  const bool ok = p->signalNetwork() == gate.key;
  if (counted) {
    if (ok) {
      stats->count(util::SignalRoute::Local);
    } else {
      stats->count(util::SignalDrop::NetworkMismatch);
    }
  }
  return ok;
}

void Server::performCleanup() { relayed.prune(util::nowMs()); }

}  // namespace vostrel::server
