/*
 * Maps each network to its ranked members: join creates a network on first use and leave erases it
 * with its last member, so the count covers only networks that have members.
 */
#include "server/memberships.h"

namespace vostrel::server {

void Memberships::join(const std::string& network, const PeerId& id, Rank rank) {
  util::Lock lk(mu_);
  networks_[network].claim(id, 0, rank);
}

bool Memberships::leave(const std::string& network, const PeerId& id, Rank rank) {
  util::Lock lk(mu_);
  auto it = networks_.find(network);
  // If rank 5 joins and rank 7 then claims the same id, a late leave with rank 5 returns false and
  // the membership stays.
  if (it == networks_.end() || !it->second.eraseOwned(id, rank)) return false;
  if (it->second.empty()) networks_.erase(it);
  return true;
}

std::vector<PeerId> Memberships::members(const std::string& network) const {
  util::SharedLock lk(mu_);
  std::vector<PeerId> out;
  auto it = networks_.find(network);
  if (it == networks_.end()) return out;
  out.reserve(it->second.size());
  for (const auto& [id, e] : it->second) out.push_back(id);
  return out;
}

bool Memberships::contains(const std::string& network, const PeerId& id) const {
  util::SharedLock lk(mu_);
  auto it = networks_.find(network);
  return it != networks_.end() && it->second.find(id) != nullptr;
}

size_t Memberships::networks() const {
  util::SharedLock lk(mu_);
  return networks_.size();
}

}  // namespace vostrel::server
