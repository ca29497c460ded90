// What a node knows of the peers connected to the other nodes of its cluster: for each, the
// node that holds it and the order of its admission there, its record (data, IsHub) and the
// networks it joined. A peer id is held by one node at most: of two admissions the newer one
// (order.h) stays and the older is dropped without a word, since its node closes it.
//
// Written only by the cluster's processing executor, one message at a time; read by any
// shard (signal routing, a newcomer's list, departures) under a shared lock. Every peer of the
// cluster is here, not only members of networks with local members, so that a newcomer's list
// is complete at once and a dead node's peers can all be told gone.
#pragma once

#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "cluster/codec.h"
#include "cluster/order.h"
#include "util/thread_annotations.h"

namespace vostrel::cluster {

class RemoteView {
 public:
  // A peer the view let go, as those told of its departure need it.
  struct Gone {
    PeerId id;
    Order order;
    bool isHub = false;
    std::string latestNetwork;          // empty when it never announced
    std::vector<std::string> networks;  // those it was a member of
  };
  // A membership a snapshot brought that the view did not have.
  struct Appeared {
    PeerId id;
    std::string network;
    JsonText data;
    bool isHub = false;
  };
  struct Diff {
    std::vector<Gone> departed;
    std::vector<Appeared> appeared;
  };

  // Writers: each true when the event was applied (not older than what the view holds).
  // An admission makes an entry without networks, replacing an older one under the id.
  bool admit(const PeerId& id, const Order& o) EXCLUDES(mu_);
  // An announce: the record's data (null: none) and IsHub, and a membership of `network`
  // (moved to the latest). Makes the entry when the admission was missed.
  bool announce(const PeerId& id, const Order& o, const std::string& network, JsonText data,
                bool isHub) EXCLUDES(mu_);
  bool leaveNetwork(const PeerId& id, const Order& o, const std::string& network) EXCLUDES(mu_);
  // Drops, silently, the entry under `id` when its admission is older than `o` (a newer one,
  // here or elsewhere, replaced it). True when one was dropped.
  bool supersede(const PeerId& id, const Order& o) EXCLUDES(mu_);
  // Removes the entry of exactly that admission; nothing when the view holds another.
  std::optional<Gone> remove(const PeerId& id, const Order& o) EXCLUDES(mu_);
  // Removes every peer of `node` (it died).
  std::vector<Gone> removeNode(const NodeId& node) EXCLUDES(mu_);
  // Replaces what the view holds of `node` by a snapshot of its peers. Peers of the old view
  // missing from the snapshot (under the same admission) departed; memberships the old view
  // did not have appeared. A snapshot peer older than another node's under its id is left out.
  Diff replaceNode(const NodeId& node, const std::vector<SnapshotPeer>& peers) EXCLUDES(mu_);

  // Readers.
  std::optional<Order> orderOf(const PeerId& id) const EXCLUDES(mu_);
  bool contains(const PeerId& id) const EXCLUDES(mu_);
  // The members of `network`, in no particular order.
  std::vector<PeerId> members(const std::string& network) const EXCLUDES(mu_);
  // A member's record as a newcomer is told of it; nothing when it has gone.
  struct Listed {
    JsonText data;
    bool isHub = false;
  };
  std::optional<Listed> listing(const PeerId& id) const EXCLUDES(mu_);
  size_t peersOf(const NodeId& node) const EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);

 private:
  struct Entry {
    Order order;
    bool isHub = false;
    JsonText data;
    std::vector<const std::string*> networks;  // keys of networks_, the latest last
  };
  using Members = std::unordered_set<PeerId, server::PeerIdHash>;

  // Drops `id`'s entry (which must exist) from every index; returns what it was.
  Gone erase(const PeerId& id) REQUIRES(mu_);
  Entry& make(const PeerId& id, const Order& o) REQUIRES(mu_);
  void join(const PeerId& id, Entry& e, const std::string& network) REQUIRES(mu_);
  void leave(const PeerId& id, Entry& e, const std::string& network) REQUIRES(mu_);

  mutable util::Mutex mu_;
  std::unordered_map<PeerId, Entry, server::PeerIdHash> peers_ GUARDED_BY(mu_);
  std::unordered_map<std::string, Members> networks_ GUARDED_BY(mu_);
  std::unordered_map<NodeId, Members, NodeIdHash> byNode_ GUARDED_BY(mu_);
};

}  // namespace vostrel::cluster
