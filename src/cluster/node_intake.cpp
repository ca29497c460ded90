// The intake of the other nodes' messages: checked and numbered on libnats's delivery thread,
// queued, then applied in order by the node's thread to the view of their peers, telling the
// local peers what changed.
#include <algorithm>
#include <stdexcept>

#include "cluster/node.h"
#include "util/clock.h"
#include "util/limits.h"
#include "util/log.h"
#include "wire/json.h"

namespace vostrel::cluster {

namespace {

// The "peer-disconnected" another node told its own peers, as this node's peers are told it.
wire::outboundMessage toldDeparture(const Message& m) {
  wire::outboundMessage d;
  d.Type = "peer-disconnected";
  d.DataJson = m.json;
  d.FromPeerId = "system";
  d.NetworkName = m.network;
  d.Timestamp = m.timestamp;
  return d;
}

}  // namespace

std::string listingOf(const JsonText& data, bool isHub, const std::string& id) {
  std::string idJson, out;
  wire::encodeString(id, idJson);
  wire::mergeMembers(data ? std::string_view(*data) : std::string_view(),
                     {{"isHub", isHub ? "true" : "false"}, {"peerId", idJson}}, out);
  return out;
}

void Node::receive(std::string_view subject, std::string_view bytes) {
  Message m;
  switch (decode(subject, bytes, mac_.get(), m)) {
    case Decoded::BadMac:
      counters_.badMac.fetch_add(1, std::memory_order_relaxed);
      return;
    case Decoded::Malformed:
      counters_.malformed.fetch_add(1, std::memory_order_relaxed);
      return;
    case Decoded::Ok:
      break;
  }
  if (m.sender == self_) {
    // The client asks the server for none of its own: this is someone's replay.
    counters_.replayed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  // Presence on the subject for all, the rest on this node's own: anything else claims what
  // it cannot.
  bool directed =
      m.kind == Kind::Signal || m.kind == Kind::SyncRequest || m.kind == Kind::SyncChunk;
  if (subject != (directed ? std::string_view(mySubject_) : std::string_view(allSubject_))) {
    counters_.malformed.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  {
    // One node's numbers on one subject only grow by one: an old one is a replay (or a
    // duplicate), a gap is what was lost on the way (a connection the NATS server cut for
    // being slow, an outage, a message it refused).
    Heard& heard = lastSeq_[m.sender];
    uint64_t& last = directed ? heard.direct : heard.all;
    if (last != 0) {
      if (m.seq <= last) {
        counters_.replayed.fetch_add(1, std::memory_order_relaxed);
        return;
      }
      if (m.seq > last + 1) counters_.lost.fetch_add(m.seq - last - 1, std::memory_order_relaxed);
    }
    last = m.seq;
  }
  counters_.received.fetch_add(1, std::memory_order_relaxed);
  bool post = false;
  {
    util::Lock lk(inMu_);
    if (inboxBytes_ + bytes.size() > limits::kClusterInboxBytes) {
      counters_.inboxFull.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    inboxBytes_ += bytes.size();
    inbox_.push_back({std::move(m), bytes.size()});
    if (!drainPosted_) drainPosted_ = post = true;
  }
  if (!post) return;
  // The node's thread applies it; a node driven by hand (its thread not started) through the
  // hub's executor.
  if (threaded_.load()) {
    wakeThread();
  } else {
    hub_.post([this] { drainByHand(); });
  }
}

bool Node::drain() {
  std::vector<Inbound> batch;
  {
    util::Lock lk(inMu_);
    size_t n = std::min(inbox_.size(), limits::kClusterDrainBatch);
    batch.assign(std::make_move_iterator(inbox_.begin()),
                 std::make_move_iterator(inbox_.begin() + static_cast<ptrdiff_t>(n)));
    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<ptrdiff_t>(n));
    // What is taken out no longer counts against the bound, backlog or not.
    for (const auto& in : batch) inboxBytes_ -= in.bytes;
  }
  for (auto& in : batch) {
    try {
      apply(in.m);
    } catch (const std::exception& e) {
      // One message's failure ends that message only.
      counters_.malformed.fetch_add(1, std::memory_order_relaxed);
      util::logLine(std::string("cluster: a message failed: ") + e.what());
    }
  }
  bool more;
  {
    util::Lock lk(inMu_);
    more = !inbox_.empty();
    if (!more) drainPosted_ = false;
  }
  return more;
}

void Node::drainByHand() {
  if (drain()) hub_.post([this] { drainByHand(); });
}

void Node::apply(Message& m) {
  int64_t now = steadyMs();
  util::UniqueLock lk(nodesMu_);
  auto it = nodes_.find(m.sender);
  if (it == nodes_.end()) {
    auto u = unproven_.find(m.sender);
    if (m.kind == Kind::SyncChunk && m.chunk == 0 && u != unproven_.end() && u->second.nonce != 0 &&
        m.nonce == u->second.nonce) {
      // It answered this node's challenge: running now, a node from here on.
      unproven_.erase(u);
      it = nodes_.try_emplace(m.sender).first;
      util::logEvent(util::LogLevel::Info, "cluster_node_joined", {{"node", hexOf(m.sender)}});
    } else if (m.kind == Kind::Signal || m.kind == Kind::SyncRequest) {
      // Both name this node's own subject, which did not exist before this start: not
      // recordings of an earlier one. Handled below.
    } else {
      counters_.unproven.fetch_add(1, std::memory_order_relaxed);
      Unproven& w = unproven_[m.sender];
      if (w.asked == 0 || now - w.asked >= settings_.NodeTimeoutMs)
        challenge(m.sender, w.nonce, w.asked, now);
      return;
    }
  }
  if (it == nodes_.end()) {
    lk.unlock();
    if (m.kind == Kind::Signal) {
      hub_.deliverSignal(m.target, m.network, m.json);
    } else {
      queueSnapshotFor(m.sender, m.nonce);
    }
    return;
  }
  if (m.kind == Kind::Heartbeat || m.stamp > 0) clock_.observe(m.stamp);
  Peerage& n = it->second;
  n.lastSeen = now;
  switch (m.kind) {
    case Kind::Heartbeat:
      n.peers = m.peers;
      // A version not applied here: events went missing, and the view of that node is not
      // to be trusted until its snapshot arrives.
      if (n.applied != m.version) n.synced = false;
      if (!n.synced) requestSync(m.sender, n, now);
      return;
    case Kind::Admit:
    case Kind::Announce:
    case Kind::LeaveNetwork:
    case Kind::Left:
    case Kind::Goodbye:
      if (n.synced && m.version <= n.applied) return;  // applied already (a snapshot had it)
      if (n.synced && m.version != n.applied + 1) {
        n.synced = false;
        requestSync(m.sender, n, now);
      }
      n.applied = std::max(n.applied, m.version);
      lk.unlock();
      applyEvent(m);
      return;
    case Kind::Signal:
      lk.unlock();
      hub_.deliverSignal(m.target, m.network, m.json);
      return;
    case Kind::SyncRequest:
      lk.unlock();
      queueSnapshotFor(m.sender, m.nonce);
      return;
    case Kind::SyncChunk: {
      if (m.chunk == 0) {
        n.receiving = true;
        n.nextChunk = 0;
        n.snapshotVersion = m.version;
        n.pending.clear();
        n.pendingAt.clear();
      }
      if (!n.receiving || m.chunk != n.nextChunk || m.version != n.snapshotVersion) {
        n.receiving = false;  // a part went missing: asked again later
        return;
      }
      ++n.nextChunk;
      for (auto& p : m.snapshot) {
        clock_.observe(p.stamp);
        auto [at, fresh] = n.pendingAt.try_emplace(p.id, n.pending.size());
        if (fresh) {
          n.pending.push_back(std::move(p));
        } else {
          auto& nets = n.pending[at->second].networks;
          nets.insert(nets.end(), p.networks.begin(), p.networks.end());
        }
      }
      if (m.last) {
        n.receiving = false;
        n.applied = n.snapshotVersion;
        n.synced = true;
        n.syncAsked = 0;
        std::vector<SnapshotPeer> peers;
        peers.swap(n.pending);
        n.pendingAt.clear();
        lk.unlock();
        applySnapshot(m.sender, std::move(peers));
      }
      return;
    }
  }
}

void Node::tellDeparture(const PeerId& id, const std::vector<std::string>& networks,
                         const wire::outboundMessage& m) {
  if (scoped_) {
    hub_.tellSharing(networks, id.str(), m);
  } else {
    hub_.tellEveryone(id.str(), m);
  }
}

void Node::tellDiscovered(const std::vector<PeerId>& to, const PeerId& id,
                          const std::string& network, const JsonText& data, bool hubFlag) {
  if (to.empty()) return;
  const std::string text = id.str();
  std::string listed = listingOf(data, hubFlag, text);
  wire::outboundMessage d;
  d.Type = "peer-discovered";
  d.DataJson = listed;
  d.FromPeerId = "system";
  d.NetworkName = network;
  d.Timestamp = util::nowMs();
  hub_.tellEach(to, d);
}

void Node::applyEvent(Message& m) {
  const Order order{m.stamp, m.sender};
  // What follows an admission passed over for another holder's is passed over too.
  if (m.kind != Kind::Admit && wasPassedOver(m.peer, order, m.kind == Kind::Left)) return;
  switch (m.kind) {
    case Kind::Admit:
      if (passedOver(m.peer, order, m.holder)) return;
      owned(m.peer, order, m.holder);
      if (localNewer(m.peer, order)) {
        // The other node closes its own; an older admission the view still holds is over.
        view_.supersede(m.peer, order);
        return;
      }
      if (view_.admit(m.peer, order)) closeOlderLocal(m.peer, order);
      return;
    case Kind::Announce: {
      if (localNewer(m.peer, order)) return;
      JsonText data = m.json.empty() ? nullptr : std::make_shared<const std::string>(m.json);
      std::vector<PeerId> to;
      {
        util::Lock lists(listMu_);
        if (!view_.announce(m.peer, order, m.network, data, m.isHub)) return;
        to = localMembersOf(m.network, m.peer);
      }
      closeOlderLocal(m.peer, order);
      tellDiscovered(to, m.peer, m.network, data ? data : nullptr, m.hubFlag);
      return;
    }
    case Kind::LeaveNetwork: {
      std::vector<PeerId> to;
      {
        util::Lock lists(listMu_);
        if (!view_.leaveNetwork(m.peer, order, m.network) || !m.told) return;
        to = localMembersOf(m.network, m.peer);
      }
      if (to.empty()) return;
      const wire::outboundMessage d = toldDeparture(m);
      hub_.tellEach(to, d);
      return;
    }
    case Kind::Left: {
      released(m.peer, order);
      auto gone = view_.remove(m.peer, order);
      if (!m.told) return;
      // Back already, on another node or here: its old connection's end is no departure.
      auto held = view_.orderOf(m.peer);
      if ((held && *held > order) || localNewer(m.peer, order)) return;
      const wire::outboundMessage d = toldDeparture(m);
      tellDeparture(m.peer, gone ? gone->networks : std::vector<std::string>{}, d);
      return;
    }
    case Kind::Goodbye: {
      auto gone = view_.remove(m.peer, order);
      if (!m.told) return;
      auto held = view_.orderOf(m.peer);
      if ((held && *held > order) || localNewer(m.peer, order)) return;
      wire::outboundMessage g;
      g.Type = "goodbye";
      g.DataJson = m.json.empty() ? std::string_view("null") : std::string_view(m.json);
      g.FromPeerId = m.from;
      g.NetworkName = m.network;
      g.Timestamp = m.timestamp;
      tellDeparture(m.peer, gone ? gone->networks : std::vector<std::string>{}, g);
      return;
    }
    default:
      return;
  }
}

void Node::applySnapshot(const NodeId& node, std::vector<SnapshotPeer> peers) {
  std::vector<SnapshotPeer> kept;
  kept.reserve(peers.size());
  for (auto& p : peers) {
    Order o{p.stamp, node};
    if (passedOver(p.id, o, p.holder) || localNewer(p.id, o)) continue;
    owned(p.id, o, p.holder);
    kept.push_back(std::move(p));
  }
  RemoteView::Diff diff;
  std::vector<std::vector<PeerId>> to;
  {
    util::Lock lists(listMu_);
    diff = view_.replaceNode(node, kept);
    for (const auto& a : diff.appeared) to.push_back(localMembersOf(a.network, a.id));
  }
  // Closed only once the view holds the newer admission, so that their ends are no departures.
  for (const auto& p : kept) closeOlderLocal(p.id, Order{p.stamp, node});
  for (auto& g : diff.departed) {
    released(g.id, g.order);
    queueNotice(std::move(g), "cluster: left while out of contact");
  }
  for (size_t i = 0; i < diff.appeared.size(); ++i) {
    const auto& a = diff.appeared[i];
    tellDiscovered(to[i], a.id, a.network, a.data, a.isHub);
  }
}

}  // namespace vostrel::cluster
