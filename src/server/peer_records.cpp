/*
 * Keeps one record per peer id in a hash map, with writers taking the mutex exclusively and
 * readers sharing it. Admission creates or resets a record and stamps it with a rank. Later
 * changes and removal look the id up and go ahead only if the caller's rank equals the stored one,
 * so a replaced connection's late calls change nothing. Callers get copies, never references into
 * the map, so results stay usable after the lock is released.
 */
#include "server/peer_records.h"

namespace vostrel::server {

void PeerRecords::admit(const PeerId& id, Rank rank, std::string remoteAddress, int64_t now) {
  util::Lock lk(mu_);
  // An existing entry comes back with its old contents, so each field is reset below; otherwise
  // the new connection would inherit its predecessor's announce.
  auto [it, added] = records_.try_emplace(id);
  Record& r = it->second;
  // Of two admissions under one id at the same moment, the later one's record stays.
  if (!added && r.rank > rank) return;
  r.connectedAt = now;
  r.lastActivity = now;
  r.remoteAddress = std::move(remoteAddress);
  r.announced = false;
  r.announcedAt = 0;
  r.network.clear();
  r.data.reset();
  r.isHub = false;
  r.rank = rank;
}

std::optional<PeerRecords::Announced> PeerRecords::announce(const PeerId& id, Rank rank,
                                                            const std::string& network,
                                                            JsonText data, bool hubFlag,
                                                            bool hubNamespace, int64_t now) {
  util::Lock lk(mu_);
  auto it = records_.find(id);
  if (it == records_.end() || it->second.rank != rank) return std::nullopt;
  Record& r = it->second;
  r.announced = true;
  r.announcedAt = now;
  r.network = network;
  r.isHub = hubFlag || hubNamespace;
  // Null data keeps the object from an earlier announce, and that one is then returned.
  if (data) r.data = std::move(data);
  return Announced{r.isHub, r.data};
}

bool PeerRecords::leaveNetwork(const PeerId& id, Rank rank, std::string_view network,
                               std::string_view latest) {
  util::Lock lk(mu_);
  auto it = records_.find(id);
  if (it == records_.end() || it->second.rank != rank) return false;
  // Leaving a network other than the recorded one changes nothing, yet still returns true.
  if (it->second.network == network) it->second.network = latest;
  return true;
}

peerInfo PeerRecords::copyOf(const PeerId& id, const Record& r) {
  peerInfo p;
  p.PeerId = id.str();
  p.ConnectedAt = r.connectedAt;
  p.LastActivity = r.lastActivity;
  p.RemoteAddress = r.remoteAddress;
  p.Connected = true;
  p.Announced = r.announced;
  p.AnnouncedAt = r.announcedAt;
  p.NetworkName = r.network;
  p.Data = r.data;
  p.IsHub = r.isHub;
  p.admission = r.rank;
  return p;
}

std::optional<peerInfo> PeerRecords::get(const PeerId& id) const {
  util::SharedLock lk(mu_);
  auto it = records_.find(id);
  if (it == records_.end()) return std::nullopt;
  return copyOf(id, it->second);
}

void PeerRecords::listing(const PeerId* ids, size_t count, std::vector<Listed>& out) const {
  util::SharedLock lk(mu_);
  for (size_t i = 0; i < count; ++i) {
    auto it = records_.find(ids[i]);
    if (it == records_.end()) continue;  // gone meanwhile
    // Appends to whatever `out` already holds, in the order of `ids`; the JSON text is shared, not
    // duplicated.
    out.push_back({ids[i], it->second.data, it->second.isHub});
  }
}

bool PeerRecords::announced(const PeerId& id) const {
  util::SharedLock lk(mu_);
  auto it = records_.find(id);
  return it != records_.end() && it->second.announced;
}

std::optional<peerInfo> PeerRecords::remove(const PeerId& id, Rank rank) {
  util::Lock lk(mu_);
  auto it = records_.find(id);
  if (it == records_.end() || it->second.rank != rank) return std::nullopt;
  // Copied before the erase, which destroys the record.
  peerInfo p = copyOf(id, it->second);
  records_.erase(it);
  return p;
}

size_t PeerRecords::size() const {
  util::SharedLock lk(mu_);
  return records_.size();
}

}  // namespace vostrel::server
