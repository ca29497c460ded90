/*
 * Holds hub records in a map guarded by rank and one lock, which changes take exclusively and
 * reads share.
 */
#include "server/hub_records.h"

#include "util/clock.h"

namespace vostrel::server {

void HubRecords::registerHub(const PeerId& id, const std::string& network, JsonText data,
                             Rank rank) {
  util::Lock lk(mu_);
  hubInfo h;
  h.PeerId = id.str();
  h.RegisteredAt = util::nowMs();
  h.LastActivity = util::nowMs();
  h.NetworkName = network;
  h.Data = std::move(data);
  h.admission = rank;
  hubs_.put(id, std::move(h), rank);
}

bool HubRecords::remove(const PeerId& id, Rank rank) {
  util::Lock lk(mu_);
  // False when the id has no record or another connection's rank made it, which then stays.
  return hubs_.eraseOwned(id, rank);
}

std::vector<hubInfo> HubRecords::list() const {
  util::SharedLock lk(mu_);
  std::vector<hubInfo> out;
  out.reserve(hubs_.size());
  // Copies are made under the lock, so later changes don't touch the returned list.
  for (const auto& [id, e] : hubs_) out.push_back(e.value);
  return out;
}

size_t HubRecords::size() const {
  util::SharedLock lk(mu_);
  return hubs_.size();
}

}  // namespace vostrel::server
