/*
 * Keeps one entry per remote peer and two indexes over the entries, by network name and by node,
 * all changed together under one mutex. The writers compare the admission order they are given
 * with the one held, then work through erase(), make(), join() and leave(), which expect the lock
 * to be held exclusively. An entry's networks are pointers to keys of the network index, so a key
 * must outlive the last pointer to it. Sets that become empty are removed from both indexes.
 * Readers take the lock shared and return values, not references.
 */
#include "cluster/view.h"

#include <algorithm>

namespace vostrel::cluster {

// The id must be present: the iterator is used unchecked. Names are copied into the result while
// their keys still exist, because removing a network's last member destroys the string `n` points
// at. For the same reason `id` must not refer into a member set.
RemoteView::Gone RemoteView::erase(const PeerId& id) {
  auto it = peers_.find(id);
  Entry& e = it->second;
  Gone g{id, e.order, e.isHub, {}, {}};
  if (!e.networks.empty()) g.latestNetwork = *e.networks.back();
  for (const std::string* n : e.networks) {
    g.networks.push_back(*n);
    auto m = networks_.find(*n);
    m->second.erase(id);
    if (m->second.empty()) networks_.erase(m);
  }
  auto node = byNode_.find(e.order.node);
  if (node != byNode_.end()) {
    node->second.erase(id);
    if (node->second.empty()) byNode_.erase(node);
  }
  peers_.erase(it);
  return g;
}

// Callers erase an older entry first: one still under the id would keep its networks and stay
// listed under its former node.
RemoteView::Entry& RemoteView::make(const PeerId& id, const Order& o) {
  Entry& e = peers_[id];
  e.order = o;
  byNode_[o.node].insert(id);
  return e;
}

void RemoteView::join(const PeerId& id, Entry& e, const std::string& network) {
  auto [it, added] = networks_.try_emplace(network);
  it->second.insert(id);
  // Rehashing does not move the keys of an unordered_map, so this address identifies the network
  // until its key is erased.
  const std::string* key = &it->first;
  // Taken out and put back at the end: after joining a, b and then a again the list is b, a,
  // without a duplicate.
  std::erase(e.networks, key);
  e.networks.push_back(key);
}

// A network that is unknown, or that the peer is not in, changes nothing. When the latest is left,
// the one before it becomes the latest: from a, b, leaving b gives a.
void RemoteView::leave(const PeerId& id, Entry& e, const std::string& network) {
  auto it = networks_.find(network);
  if (it == networks_.end()) return;
  const std::string* key = &it->first;
  if (std::find(e.networks.begin(), e.networks.end(), key) == e.networks.end()) return;
  std::erase(e.networks, key);
  it->second.erase(id);
  if (it->second.empty()) networks_.erase(it);
}

bool RemoteView::admit(const PeerId& id, const Order& o) {
  util::Lock lk(mu_);
  auto it = peers_.find(id);
  if (it != peers_.end()) {
    // An equal order is refused as well, so a repeated admission does not wipe the networks joined
    // since.
    if (it->second.order >= o) return false;
    erase(id);
  }
  make(id, o);
  return true;
}

bool RemoteView::announce(const PeerId& id, const Order& o, const std::string& network,
                          JsonText data, bool isHub) {
  util::Lock lk(mu_);
  auto it = peers_.find(id);
  // Unlike in admit(), an equal order passes: it is the same admission joining a further network.
  if (it != peers_.end() && it->second.order > o) return false;
  if (it != peers_.end() && it->second.order < o) {
    erase(id);
    it = peers_.end();
  }
  Entry& e = it != peers_.end() ? it->second : make(id, o);
  e.isHub = isHub;
  if (data) e.data = std::move(data);
  join(id, e, network);
  return true;
}

// True means that the admission matched, even if the peer was not in the network. The entry stays
// when its last network goes.
bool RemoteView::leaveNetwork(const PeerId& id, const Order& o, const std::string& network) {
  util::Lock lk(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end() || it->second.order != o) return false;
  leave(id, it->second, network);
  return true;
}

bool RemoteView::supersede(const PeerId& id, const Order& o) {
  util::Lock lk(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end() || !(it->second.order < o)) return false;
  erase(id);
  return true;
}

std::optional<RemoteView::Gone> RemoteView::remove(const PeerId& id, const Order& o) {
  util::Lock lk(mu_);
  auto it = peers_.find(id);
  // Only equality will do: a late departure of an older admission must not remove the newer one
  // under the same id.
  if (it == peers_.end() || it->second.order != o) return std::nullopt;
  return erase(id);
}

std::vector<RemoteView::Gone> RemoteView::removeNode(const NodeId& node) {
  util::Lock lk(mu_);
  std::vector<Gone> out;
  auto it = byNode_.find(node);
  if (it == byNode_.end()) return out;
  // Copied, because erase() shrinks the node's set and finally destroys it.
  std::vector<PeerId> ids(it->second.begin(), it->second.end());
  out.reserve(ids.size());
  for (const PeerId& id : ids) out.push_back(erase(id));
  return out;
}

RemoteView::Diff RemoteView::replaceNode(const NodeId& node,
                                         const std::vector<SnapshotPeer>& peers) {
  util::Lock lk(mu_);
  Diff d;
  // What the view held of the node, let go first.
  std::unordered_map<PeerId, Gone, server::PeerIdHash> before;
  if (auto it = byNode_.find(node); it != byNode_.end()) {
    std::vector<PeerId> ids(it->second.begin(), it->second.end());
    for (const PeerId& id : ids) before.emplace(id, erase(id));
  }
  for (const SnapshotPeer& p : peers) {
    Order o{p.stamp, node};
    auto it = peers_.find(p.id);
    // The node's own entries were erased above, so one found here belongs to another node or came
    // from an earlier item of this snapshot.
    if (it != peers_.end()) {
      if (it->second.order > o) continue;  // newer elsewhere: that node keeps it
      if (it->second.order < o) erase(p.id);
    }
    it = peers_.find(p.id);
    Entry& e = it != peers_.end() ? it->second : make(p.id, o);
    e.isHub = p.isHub;
    if (p.data) e.data = p.data;
    for (const auto& network : p.networks) join(p.id, e, network);
  }
  // Departed: held before, and now neither held by the node nor by a newer admission elsewhere.
  for (auto& [id, gone] : before) {
    auto it = peers_.find(id);
    // An id readmitted under a new order is still present and so is not departed; its networks are
    // listed as appeared below.
    if (it != peers_.end()) continue;
    d.departed.push_back(std::move(gone));
  }
  // Appeared: memberships the view did not have under the same admission.
  for (const SnapshotPeer& p : peers) {
    auto it = peers_.find(p.id);
    if (it == peers_.end() || it->second.order.node != node || it->second.order.stamp != p.stamp)
      continue;
    auto old = before.find(p.id);
    // With the admission unchanged, only new networks are listed: held a, b and now b, c gives c.
    // Under a new admission all of them are.
    bool sameAdmission = old != before.end() && old->second.order == it->second.order;
    for (const auto& network : p.networks) {
      if (sameAdmission && std::find(old->second.networks.begin(), old->second.networks.end(),
                                     network) != old->second.networks.end())
        continue;
      d.appeared.push_back({p.id, network, it->second.data, it->second.isHub});
    }
  }
  return d;
}

std::optional<Order> RemoteView::orderOf(const PeerId& id) const {
  util::SharedLock lk(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return std::nullopt;
  return it->second.order;
}

bool RemoteView::contains(const PeerId& id) const {
  util::SharedLock lk(mu_);
  return peers_.count(id) > 0;
}

std::vector<PeerId> RemoteView::members(const std::string& network) const {
  util::SharedLock lk(mu_);
  auto it = networks_.find(network);
  if (it == networks_.end()) return {};
  return std::vector<PeerId>(it->second.begin(), it->second.end());
}

std::optional<RemoteView::Listed> RemoteView::listing(const PeerId& id) const {
  util::SharedLock lk(mu_);
  auto it = peers_.find(id);
  if (it == peers_.end()) return std::nullopt;
  return Listed{it->second.data, it->second.isHub};
}

// Zero both for a node never seen and for one whose last peer has gone.
size_t RemoteView::peersOf(const NodeId& node) const {
  util::SharedLock lk(mu_);
  auto it = byNode_.find(node);
  return it == byNode_.end() ? 0 : it->second.size();
}

size_t RemoteView::size() const {
  util::SharedLock lk(mu_);
  return peers_.size();
}

}  // namespace vostrel::cluster
