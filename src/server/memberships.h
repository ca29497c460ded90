// Network membership: which peer ids are members of each network. A network exists while it
// has a member. Memberships carry admission ranks (rank.h): an announce claims the membership
// for its connection, and a connection's departure takes only the memberships it holds.
// Thread-safe.
#pragma once

#include <string>
#include <unordered_map>
#include <vector>

#include "server/peer_id.h"
#include "server/rank.h"
#include "util/thread_annotations.h"

namespace vostrel::server {

class Memberships {
 public:
  // Makes `id` a member of `network` for the connection of rank `rank` (unless a newer one's
  // membership is there).
  void join(const std::string& network, const PeerId& id, Rank rank) EXCLUDES(mu_);
  // Ends the membership when the connection of rank `rank` holds it; a network left without
  // members is removed. True when it was that connection's.
  bool leave(const std::string& network, const PeerId& id, Rank rank) EXCLUDES(mu_);
  // The members of `network`, in no particular order.
  std::vector<PeerId> members(const std::string& network) const EXCLUDES(mu_);
  bool contains(const std::string& network, const PeerId& id) const EXCLUDES(mu_);
  size_t networks() const EXCLUDES(mu_);
  // Calls f(network, member) for every membership, under the lock: f must not call back.
  template <class F>
  void forEach(F&& f) const EXCLUDES(mu_) {
    util::SharedLock lk(mu_);
    for (const auto& [network, members] : networks_)
      for (const auto& [id, e] : members) f(network, id);
  }

 private:
  mutable util::Mutex mu_;
  std::unordered_map<std::string, RankedMap<PeerId, char, PeerIdHash>> networks_ GUARDED_BY(mu_);
};

}  // namespace vostrel::server
