// The connection table: which connection holds each admitted peer id, admission with its
// replacement and limit rules, and the admission ranks (see rank.h). Thread-safe; look-ups
// (every delivery makes one) take the lock shared.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "net/shard.h"
#include "server/peer_id.h"
#include "server/rank.h"
#include "util/thread_annotations.h"

namespace vostrel::server {

class ConnectionTable {
 public:
  struct Entry {
    net::ConnRef conn;
    Rank rank = 0;
  };
  struct Admission {
    Rank rank = 0;                         // of this admission, whether admitted or not
    bool admitted = false;                 // false: the table is at `limit`
    std::optional<net::ConnRef> replaced;  // the older connection under the id, now removed
  };

  // Admits `conn` under `id`: an older connection under the id is removed first (the caller
  // ends it), then the connection is entered when fewer than `limit` are. One step.
  Admission admit(const PeerId& id, net::ConnRef conn, int64_t limit) EXCLUDES(mu_);
  std::optional<Entry> find(const PeerId& id) const EXCLUDES(mu_);
  // True when the connection of rank `rank` holds the id.
  bool isCurrent(const PeerId& id, Rank rank) const EXCLUDES(mu_);
  // Removes the id's entry when the connection of rank `rank` holds it.
  bool remove(const PeerId& id, Rank rank) EXCLUDES(mu_);
  // The connections of those of `ids` that have one, under one look of the table.
  struct Found {
    PeerId id;
    net::ConnRef conn;
  };
  std::vector<Found> findAll(const std::vector<PeerId>& ids) const EXCLUDES(mu_);
  // Every entry but the one of `except` (when given), in no particular order.
  std::vector<std::pair<PeerId, net::ConnRef>> snapshot(const PeerId* except = nullptr) const
      EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);

 private:
  mutable util::Mutex mu_;
  RankedMap<PeerId, net::ConnRef, PeerIdHash> entries_ GUARDED_BY(mu_);
  Rank lastRank_ GUARDED_BY(mu_) = 0;
};

}  // namespace vostrel::server
