// Hub records: the local peers registered as hubs, as the status endpoints list them. A record
// carries the rank of the connection whose announce made it (rank.h) and goes with that
// connection, whatever its latest announce said. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "server/peer_id.h"
#include "server/peer_records.h"
#include "server/rank.h"
#include "util/thread_annotations.h"

namespace vostrel::server {

// One local peer registered as a hub. Never changed in place.
struct hubInfo {
  std::string PeerId;
  int64_t RegisteredAt = 0;
  int64_t LastActivity = 0;
  std::string NetworkName;
  JsonText Data;  // the announced data object, null when none
  Rank admission = 0;
};

class HubRecords {
 public:
  // Stores a new record for `id` made by the connection of rank `rank` (unless a newer
  // connection's record is there): both times read now, in order.
  void registerHub(const PeerId& id, const std::string& network, JsonText data, Rank rank)
      EXCLUDES(mu_);
  // Removes the id's record when the connection of rank `rank` made it.
  bool remove(const PeerId& id, Rank rank) EXCLUDES(mu_);
  std::vector<hubInfo> list() const EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);

 private:
  mutable util::Mutex mu_;
  RankedMap<PeerId, hubInfo, PeerIdHash> hubs_ GUARDED_BY(mu_);
};

}  // namespace vostrel::server
