// The other nodes' liveness and snapshots: challenges and snapshot requests, this node's
// snapshots, nodes found dead, and their peers' departures told at a pace.
#include <openssl/rand.h>

#include <algorithm>
#include <stdexcept>

#include "cluster/node.h"
#include "util/clock.h"
#include "util/limits.h"
#include "util/log.h"

namespace vostrel::cluster {

using wire::Value;

namespace {

wire::outboundMessage departureMessage(const RemoteView::Gone& g, const std::string& reason) {
  wire::outboundMessage m;
  m.Type = "peer-disconnected";
  m.Data = Value::makeObject({{"isHub", Value::makeBool(g.isHub)},
                              {"peerId", Value::makeString(g.id.str())},
                              {"reason", Value::makeString(reason)},
                              {"timestamp", Value::makeInt(util::nowMs())}});
  m.FromPeerId = "system";
  m.NetworkName = g.latestNetwork.empty() ? "global" : g.latestNetwork;
  m.Timestamp = util::nowMs();
  return m;
}

}  // namespace

void Node::requestSync(const NodeId& node, Peerage& n, int64_t now) {
  // One request at a time per node; one unanswered for a node timeout is asked again.
  if (n.syncAsked != 0 && now - n.syncAsked < settings_.NodeTimeoutMs) return;
  challenge(node, n.nonce, n.syncAsked, now);
}

void Node::challenge(const NodeId& node, uint64_t& nonce, int64_t& asked, int64_t now) {
  asked = now;
  // Unpredictable and never 0, so that no recorded answer can meet it.
  do {
    if (RAND_bytes(reinterpret_cast<unsigned char*>(&nonce), sizeof nonce) != 1)
      throw std::runtime_error("no random source for a challenge");
  } while (nonce == 0);
  Message m;
  m.kind = Kind::SyncRequest;
  m.sender = self_;
  m.nonce = nonce;
  Outgoing o;
  o.toAll = false;
  o.to = node;
  o.bytes = encode(m);
  enqueue(std::move(o));
}

void Node::queueSnapshotFor(const NodeId& node, uint64_t nonce) {
  Outgoing o;
  o.toAll = false;
  o.to = node;
  o.snapshotNonce = nonce;
  o.snapshot = std::make_shared<std::vector<SnapshotPeer>>();
  // Taken and queued under localMu_: the snapshot is the table at exactly its version, and
  // every event after it leaves after it.
  util::Lock lk(localMu_);
  o.snapshot->reserve(local_.size());
  for (const auto& [id, p] : local_) {
    if (!p.registered || p.provisional) continue;
    o.snapshot->push_back({id, p.stamp, p.isHub, p.data, p.networks, p.holder});
  }
  o.snapshotVersion = version_;
  o.key = 2 * version_ + 1;
  enqueue(std::move(o));
}

void Node::checkLiveness() {
  int64_t now = steadyMs();
  // Checks come once a heartbeat. One that comes much later than that finds a node that was
  // not running: what the others sent meanwhile is still to be read and applied, so their
  // silence is measured from now.
  if (lastCheck_ != 0 && now - lastCheck_ > settings_.HeartbeatMs + settings_.NodeTimeoutMs / 2)
    resumedAt_ = now;
  lastCheck_ = now;
  {
    util::Lock lk(ownersMu_);
    std::erase_if(owners_, [now](const auto& o) {
      return o.second.heldUntil != 0 && o.second.heldUntil <= now;
    });
  }
  int64_t up = upSince_.load();
  if (up == 0) return;  // this node is cut off: others' silence says nothing
  int64_t since = std::max(up, resumedAt_);
  std::vector<NodeId> dead;
  {
    util::Lock lk(nodesMu_);
    // A sender that never answered is forgotten (asked again should it speak again).
    std::erase_if(unproven_, [&](const auto& u) {
      return now - u.second.asked > limits::kClusterUnprovenTimeouts * settings_.NodeTimeoutMs;
    });
    for (const auto& [id, n] : nodes_)
      if (now - std::max(n.lastSeen, since) > settings_.NodeTimeoutMs) dead.push_back(id);
  }
  for (const auto& id : dead) nodeLost(id, "lost");
}

void Node::nodeLost(const NodeId& node, const char* why) {
  {
    util::Lock lk(nodesMu_);
    nodes_.erase(node);
  }
  auto gone = view_.removeNode(node);
  util::logEvent(util::LogLevel::Info, "cluster_node_lost",
                 {{"node", hexOf(node)}, {"why", why}, {"peers", gone.size()}});
  {
    // Its owners keep their ids for the hold time, as after any departure.
    util::Lock lk(ownersMu_);
    const int64_t until = steadyMs() + server::kOwnerHoldMs;
    for (auto& [id, o] : owners_)
      if (o.order.node == node && o.heldUntil == 0) o.heldUntil = until;
    std::erase_if(passedOver_, [&node](const auto& p) { return p.second.node == node; });
  }
  std::string reason = "cluster: node " + hexOf(node) + " " + why;
  for (auto& g : gone) queueNotice(std::move(g), reason);
}

void Node::queueNotice(RemoteView::Gone g, std::string reason) {
  // Coalesced: a peer is told gone once, however many times it was found gone.
  if (!noticed_.insert(g.id).second) return;
  notices_.push_back({std::move(g), std::move(reason), steadyMs()});
  pendingNotices_ = notices_.size();
  wakeThread();  // it paces the rounds
}

bool Node::allSynced() {
  util::Lock lk(nodesMu_);
  for (const auto& [id, n] : nodes_)
    if (!n.synced) return false;
  return true;
}

void Node::pace() {
  // A peer missing from one node's snapshot may have moved to a node whose snapshot is still
  // awaited: the departures wait until every node is synchronised again (for a node timeout at
  // most, so that one that never answers holds nothing for ever).
  if (!notices_.empty() && steadyMs() - notices_.front().queued < settings_.NodeTimeoutMs &&
      !allSynced()) {
    wakeThread();
    return;
  }
  for (size_t i = 0; i < limits::kClusterDeparturesPerRound && !notices_.empty(); ++i) {
    Notice n = std::move(notices_.front());
    notices_.pop_front();
    noticed_.erase(n.gone.id);
    // Back meanwhile, elsewhere or here: nothing to tell.
    if (view_.contains(n.gone.id)) continue;
    {
      util::Lock lk(localMu_);
      if (local_.count(n.gone.id)) continue;
    }
    tellDeparture(n.gone.id, n.gone.networks, departureMessage(n.gone, n.reason));
  }
  pendingNotices_ = notices_.size();
  if (!notices_.empty()) wakeThread();
}

}  // namespace vostrel::cluster
