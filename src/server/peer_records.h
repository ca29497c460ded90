// Peer records: what the hub knows of each admitted peer id (when it came, its address, its
// latest announce), for status, listings and departures. Entries carry admission ranks
// (rank.h). Thread-safe. Not on the relay path: a signal's network is checked on its target's
// shard (Server::admits), and no activity is stamped per message.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "server/peer_id.h"
#include "server/rank.h"
#include "util/thread_annotations.h"

namespace vostrel::server {

// A JSON value kept as its encoding (keys ascending, compact), shared and never changed: the
// text costs what the peer sent, where a decoded tree costs tens of times that.
using JsonText = std::shared_ptr<const std::string>;

// A copy of one record, as look-ups hand it out.
struct peerInfo {
  std::string PeerId;
  int64_t ConnectedAt = 0;
  int64_t LastActivity = 0;  // the admission's time: no message stamps it
  std::string RemoteAddress;
  bool Connected = false;
  bool Announced = false;
  int64_t AnnouncedAt = 0;
  std::string NetworkName;
  JsonText Data;  // the announced data object, null when none
  bool IsHub = false;
  Rank admission = 0;  // rank of the connection the record belongs to
};

class PeerRecords {
 public:
  // A new record for the connection of rank `rank`, unless a newer one holds the id.
  void admit(const PeerId& id, Rank rank, std::string remoteAddress, int64_t now) EXCLUDES(mu_);

  // An announce by the connection of rank `rank` into `network`: `data` replaces the stored
  // object when not null; IsHub becomes `hubFlag` or whether `network` is the hub namespace.
  // Returns the record's IsHub and data afterwards, or nothing when the record is gone.
  struct Announced {
    bool isHub = false;
    JsonText data;
  };
  std::optional<Announced> announce(const PeerId& id, Rank rank, const std::string& network,
                                    JsonText data, bool hubFlag, bool hubNamespace, int64_t now)
      EXCLUDES(mu_);

  // The connection of rank `rank` left `network`: when that was its latest announce's, signals
  // must name `latest` from now on (its latest remaining network; empty: "global"). False when
  // the record is gone or not that connection's.
  bool leaveNetwork(const PeerId& id, Rank rank, std::string_view network, std::string_view latest)
      EXCLUDES(mu_);

  std::optional<peerInfo> get(const PeerId& id) const EXCLUDES(mu_);
  // For a newcomer's list: each id's data and IsHub, skipping ids without a record.
  struct Listed {
    PeerId id;
    JsonText data;
    bool isHub = false;
  };
  void listing(const PeerId* ids, size_t count, std::vector<Listed>& out) const EXCLUDES(mu_);
  bool announced(const PeerId& id) const EXCLUDES(mu_);
  // The record of rank `rank` under the id, removed; nothing when it is not that one's.
  std::optional<peerInfo> remove(const PeerId& id, Rank rank) EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);

 private:
  struct Record {
    int64_t connectedAt = 0;
    int64_t lastActivity = 0;  // the admission's time
    int64_t announcedAt = 0;
    Rank rank = 0;
    std::string remoteAddress;
    std::string network;
    JsonText data;
    bool announced = false;
    bool isHub = false;
  };
  static peerInfo copyOf(const PeerId& id, const Record& r);

  mutable util::Mutex mu_;
  std::unordered_map<PeerId, Record, PeerIdHash> records_ GUARDED_BY(mu_);
};

}  // namespace vostrel::server
