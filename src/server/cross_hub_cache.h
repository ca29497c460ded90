// The cross-hub cache: the peers that bootstrap hubs reported, by network, so that a peer that
// joins a network later is told of them.
//
// An entry is one peer id in one network with the reported data object, kept as its encoding
// (and, when it differs, the encoding a newcomer is told: the data with "peerId" set to the
// entry's id). An entry's age is the time of the latest report of it: a report that stores or
// replaces an entry makes it the newest.
//
// The cache is bounded, because what it holds comes from other hubs, which this hub does not
// control: at most `entriesPerNetwork` entries in one network, `entries` in all, and `bytes` of
// accounted size in all (the texts, ids and network names plus a fixed share per entry and per
// network for the bookkeeping, so the figure follows the memory the cache takes). A report that
// would pass a bound evicts the oldest entries first: of its own network for the first bound, of
// the whole cache for the other two. A report whose data and network name together are larger
// than `reportBytes` is dropped unstored; it could not describe a peer that announced itself
// within the message limit, and would otherwise evict many ordinary entries at once. A network
// whose last entry goes is forgotten.
//
// Thread-safe: every call takes the cache's own lock, which is a leaf (nothing else is locked
// while it is held) and is never held while a caller encodes or writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "server/options.h"
#include "util/thread_annotations.h"

namespace vostrel::server {

class CrossHubCache {
 public:
  using Text = std::shared_ptr<const std::string>;

  // By default the hub's own (options.h); the hub passes its settings' values.
  struct Limits {
    size_t entriesPerNetwork = defaults::kMaxCrossHubPeersPerNetwork;
    size_t entries = defaults::kMaxCrossHubPeers;
    size_t bytes = defaults::kMaxCrossHubBytes;
    size_t reportBytes = defaults::kMaxMessageBytes;
  };

  // Bookkeeping counted per entry and per network on top of their texts: what the table nodes,
  // buckets, lists and shared strings take with glibc's allocator on a 64-bit build (measured:
  // about 320 bytes per entry of 100,000 in one network, 400 with a network each).
  static constexpr size_t kEntryOverhead = 320;
  static constexpr size_t kNetworkOverhead = 96;

  enum class Outcome {
    Added,      // a new entry
    Changed,    // an entry replaced by different data
    Unchanged,  // an entry replaced by the same data (it is now the newest all the same)
    Dropped,    // too large: nothing stored, nothing evicted
  };

  // What a newcomer is told of one entry: the cached id and the data to send for it.
  struct Listed {
    std::string peerId;
    Text listed;
  };

  struct Counts {
    size_t entries = 0;
    size_t networks = 0;
    size_t bytes = 0;      // accounted size
    uint64_t evicted = 0;  // entries removed to keep a bound, since construction
    uint64_t dropped = 0;  // reports refused for their size, since construction
  };

  explicit CrossHubCache(Limits limits);
  ~CrossHubCache();
  CrossHubCache(const CrossHubCache&) = delete;
  CrossHubCache& operator=(const CrossHubCache&) = delete;

  // Stores the report of `peerId` in `network`. `data` is the encoding of the reported data
  // object (not null); `listed` is what a newcomer is told for it, null when that is `data`
  // itself. Data are compared by their encoding, which is canonical.
  Outcome put(const std::string& network, const std::string& peerId, Text data,
              Text listed = nullptr);
  // True, counting a drop, when a report with `dataBytes` of data in `network` is too large to
  // be stored whatever the cache holds: its holder may skip the report before decoding it.
  bool dropIfOversized(const std::string& network, size_t dataBytes);
  // Removes the entry of `peerId` in `network`; false when there is none.
  bool erase(const std::string& network, const std::string& peerId);
  // The newest `limit` entries of `network`, newest first.
  std::vector<Listed> newest(const std::string& network, size_t limit) const;
  // The names of the networks that hold entries, in no particular order.
  std::vector<std::string> networkNames() const;
  size_t entries(const std::string& network) const;
  Counts counts() const;
  // Forgets every entry (the counters stay).
  void clear();

 private:
  struct Network;
  struct Entry;
  struct Key {
    Network* network;
    std::string peerId;
    bool operator==(const Key& o) const { return network == o.network && peerId == o.peerId; }
  };
  struct KeyHash {
    size_t operator()(const Key& k) const;
  };
  using Slot = std::pair<const Key, Entry>;

  // Both lists run from the oldest entry to the newest.
  struct Links {
    Slot* older = nullptr;
    Slot* newer = nullptr;
  };
  struct Entry {
    Text data, listed;
    size_t bytes = 0;  // accounted size
    Links all, inNetwork;
  };
  struct List {
    Slot *oldest = nullptr, *newest = nullptr;
  };
  struct Network {
    const std::string* name = nullptr;  // the key of this network in networks_
    List list;
    size_t count = 0;
  };

  static size_t sizeOf(const std::string& peerId, const Text& data, const Text& listed);
  // Makes `s` the newest of the whole cache and of `net`.
  void link(Slot* s, Network& net) REQUIRES(mu_);
  void unlink(Slot* s, Network& net) REQUIRES(mu_);
  // Removes an entry; forgets its network when it was the last there.
  void remove(Slot* s) REQUIRES(mu_);

  const Limits limits_;
  mutable util::Mutex mu_;
  std::unordered_map<std::string, Network> networks_ GUARDED_BY(mu_);
  std::unordered_map<Key, Entry, KeyHash> entries_ GUARDED_BY(mu_);
  List all_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  uint64_t evicted_ GUARDED_BY(mu_) = 0;
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
};

}  // namespace vostrel::server
