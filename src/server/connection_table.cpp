/*
 * Keeps two records in step: the directory, saying which connection has an id, and owners_, saying
 * whose id it is. admit writes both under mu_ and stamps each call with a fresh rank. remove and
 * disown compare that rank, so a late call for a replaced connection leaves its successor alone.
 */
#include "server/connection_table.h"

namespace vostrel::server {

// An end time of 0 blocks other holders whatever the clock says. A hold until 5000 still blocks at
// 4999 and no longer at 5000.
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
  // Every write of the directory happens under mu_: what is read here stays so until the end.
  auto old = dir_.find(id);
  if (old) a.replaced = old->conn;
  // A replacement does not count against itself: with 10 entries and a limit of 10, a known id
  // sees 9 others and gets in, a new id sees 10 and does not.
  const size_t others = dir_.size() - (old ? 1 : 0);
  if (static_cast<int64_t>(others) < limit) {
    dir_.put(id, Entry{conn, a.rank});  // in place of the older one, in one publish
    a.admitted = true;
    if (!holder.empty()) owners_[id] = Owner{holder, a.rank, 0};
  } else if (old) {
    dir_.eraseOwned(id, old->rank);
  }
  return a;
}

std::vector<ConnectionTable::Found> ConnectionTable::findAll(const std::vector<PeerId>& ids) const {
  std::vector<Found> out;
  out.reserve(ids.size());
  dir_.findEach(ids, [&](const PeerId& id, const Entry& e) { out.push_back({id, e.conn}); });
  return out;
}

bool ConnectionTable::remove(const PeerId& id, Rank rank) {
  util::Lock lk(mu_);
  // The hold starts here, with the duration the latest admission with a holder stored.
  if (auto it = owners_.find(id); it != owners_.end() && it->second.rank == rank)
    it->second.heldUntilMs = net::Shard::nowMs() + holdMs_;
  return dir_.eraseOwned(id, rank);
}

void ConnectionTable::disown(const PeerId& id, Rank rank) {
  util::Lock lk(mu_);
  if (auto it = owners_.find(id); it != owners_.end() && it->second.rank == rank) owners_.erase(it);
}

void ConnectionTable::pruneOwners(int64_t nowMs) {
  util::Lock lk(mu_);
  // Same boundary as takenBy, so pruning frees no id that is still held; connected owners (0)
  // stay.
  std::erase_if(owners_, [nowMs](const auto& o) {
    return o.second.heldUntilMs != 0 && o.second.heldUntilMs <= nowMs;
  });
}

std::vector<std::pair<PeerId, net::ConnRef>> ConnectionTable::snapshot(const PeerId* except) const {
  std::vector<std::pair<PeerId, net::ConnRef>> out;
  out.reserve(dir_.size());
  dir_.forEach([&](const PeerId& id, const Entry& e) {
    if (!except || id != *except) out.emplace_back(id, e.conn);
  });
  return out;
}

}  // namespace vostrel::server
