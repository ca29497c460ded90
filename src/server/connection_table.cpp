#include "server/connection_table.h"

namespace vostrel::server {

bool ConnectionTable::takenBy(const PeerId& id, const std::string& holder, int64_t nowMs) const {
  auto it = owners_.find(id);
  if (it == owners_.end() || it->second.holder == holder) return false;
  return it->second.heldUntilMs == 0 || it->second.heldUntilMs > nowMs;
}

bool ConnectionTable::mayHold(const PeerId& id, const std::string& holder, int64_t nowMs) const {
  util::SharedLock lk(mu_);
  return !takenBy(id, holder, nowMs);
}

ConnectionTable::Admission ConnectionTable::admit(const PeerId& id, net::ConnRef conn,
                                                  int64_t limit, const std::string& holder,
                                                  int64_t nowMs, int64_t holdMs) {
  util::Lock lk(mu_);
  Admission a;
  a.rank = ++lastRank_;
  if (!holder.empty()) {
    if (takenBy(id, holder, nowMs)) {
      a.taken = true;
      return a;
    }
    holdMs_ = holdMs;
  }
  if (auto* e = entries_.find(id)) {
    a.replaced = e->value;
    entries_.erase(id);
  }
  if (static_cast<int64_t>(entries_.size()) < limit) {
    entries_.put(id, conn, a.rank);
    a.admitted = true;
    if (!holder.empty()) owners_[id] = Owner{holder, a.rank, 0};
  }
  return a;
}

std::optional<ConnectionTable::Entry> ConnectionTable::find(const PeerId& id) const {
  util::SharedLock lk(mu_);
  auto* e = entries_.find(id);
  if (!e) return std::nullopt;
  return Entry{e->value, e->rank};
}

std::vector<ConnectionTable::Found> ConnectionTable::findAll(const std::vector<PeerId>& ids) const {
  std::vector<Found> out;
  out.reserve(ids.size());
  util::SharedLock lk(mu_);
  for (const PeerId& id : ids)
    if (auto* e = entries_.find(id)) out.push_back({id, e->value});
  return out;
}

bool ConnectionTable::isCurrent(const PeerId& id, Rank rank) const {
  util::SharedLock lk(mu_);
  auto* e = entries_.find(id);
  return e && e->rank == rank;
}

bool ConnectionTable::remove(const PeerId& id, Rank rank) {
  util::Lock lk(mu_);
  if (auto it = owners_.find(id); it != owners_.end() && it->second.rank == rank)
    it->second.heldUntilMs = net::Shard::nowMs() + holdMs_;
  return entries_.eraseOwned(id, rank);
}

void ConnectionTable::disown(const PeerId& id, Rank rank) {
  util::Lock lk(mu_);
  if (auto it = owners_.find(id); it != owners_.end() && it->second.rank == rank) owners_.erase(it);
}

void ConnectionTable::pruneOwners(int64_t nowMs) {
  util::Lock lk(mu_);
  std::erase_if(owners_, [nowMs](const auto& o) {
    return o.second.heldUntilMs != 0 && o.second.heldUntilMs <= nowMs;
  });
}

std::vector<std::pair<PeerId, net::ConnRef>> ConnectionTable::snapshot(const PeerId* except) const {
  util::SharedLock lk(mu_);
  std::vector<std::pair<PeerId, net::ConnRef>> out;
  out.reserve(entries_.size());
  for (const auto& [id, e] : entries_)
    if (!except || id != *except) out.emplace_back(id, e.value);
  return out;
}

size_t ConnectionTable::size() const {
  util::SharedLock lk(mu_);
  return entries_.size();
}

}  // namespace vostrel::server
