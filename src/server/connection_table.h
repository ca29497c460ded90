// The connection table: which connection holds each admitted peer id, admission with its
// replacement and limit rules, and the admission ranks (see rank.h). Thread-safe. Look-ups
// (every delivery makes one) read the peer directory (peer_directory.h): on a shard's loop
// without any lock; admissions and departures take this table's lock, then the directory's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "net/shard.h"
#include "server/peer_directory.h"
#include "server/peer_id.h"
#include "server/rank.h"
#include "util/thread_annotations.h"

namespace vostrel::server {

class ConnectionTable {
 public:
  using Entry = PeerDirectory::Entry;
  struct Admission {
    Rank rank = 0;                         // of this admission, whether admitted or not
    bool admitted = false;                 // false: the table is at `limit`
    std::optional<net::ConnRef> replaced;  // the older connection under the id, now removed
    bool taken = false;                    // refused: another holder owns the id (nothing changed)
  };

  // The shards whose loops look up without locking (see PeerDirectory::attach).
  void attach(std::vector<net::Shard*> shards) { dir_.attach(std::move(shards)); }

  // Admits `conn` under `id`: an older connection under the id is removed first (the caller
  // ends it), then the connection is entered when fewer than `limit` are. One step.
  //
  // With a `holder` (a digest of what proves who holds the id; empty: ids are not owned), the
  // id belongs to the holder of its first connection while it is connected and for
  // `holdMs` after its last connection under the id ended: another holder is then refused
  // (`taken`), the same holder replaces or comes back.
  Admission admit(const PeerId& id, net::ConnRef conn, int64_t limit,
                  const std::string& holder = {}, int64_t nowMs = 0, int64_t holdMs = 0)
      EXCLUDES(mu_);
  // Whether `holder` may take `id` now (the test admit makes, without admitting).
  bool mayHold(const PeerId& id, const std::string& holder, int64_t nowMs) const EXCLUDES(mu_);
  // Forgets the owner of `id` when it is the connection of rank `rank`: another hub's earlier
  // admission of another holder keeps the id, so this one's end holds nothing.
  void disown(const PeerId& id, Rank rank) EXCLUDES(mu_);
  // Forgets owners whose hold ended before `nowMs`.
  void pruneOwners(int64_t nowMs) EXCLUDES(mu_);
  std::optional<Entry> find(const PeerId& id) const { return dir_.find(id); }
  // True when the connection of rank `rank` holds the id.
  bool isCurrent(const PeerId& id, Rank rank) const {
    auto e = dir_.find(id);
    return e && e->rank == rank;
  }
  // Removes the id's entry when the connection of rank `rank` holds it.
  bool remove(const PeerId& id, Rank rank) EXCLUDES(mu_);
  // The connections of those of `ids` that have one.
  struct Found {
    PeerId id;
    net::ConnRef conn;
  };
  std::vector<Found> findAll(const std::vector<PeerId>& ids) const;
  // Every entry but the one of `except` (when given), in no particular order.
  std::vector<std::pair<PeerId, net::ConnRef>> snapshot(const PeerId* except = nullptr) const;
  size_t size() const { return dir_.size(); }

  // The directory itself (for its own tests).
  const PeerDirectory& directory() const { return dir_; }

 private:
  // Held by admissions and departures, around the directory's own writers' lock: the rank,
  // the owners and the limit's count change in one step with the directory.
  mutable util::Mutex mu_;
  PeerDirectory dir_;
  Rank lastRank_ GUARDED_BY(mu_) = 0;
  // Owned ids (only with holders): who holds each, and until when once its connection ended
  // (0 while connected).
  struct Owner {
    std::string holder;
    Rank rank = 0;
    int64_t heldUntilMs = 0;
  };
  bool takenBy(const PeerId& id, const std::string& holder, int64_t nowMs) const
      REQUIRES_SHARED(mu_);
  std::unordered_map<PeerId, Owner, PeerIdHash> owners_ GUARDED_BY(mu_);
  int64_t holdMs_ GUARDED_BY(mu_) = 0;
};

}  // namespace vostrel::server
