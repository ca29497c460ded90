// The relay ledger: which signals went to the bootstrap links lately, so that one signal
// arriving again on the same connection for the same target is relayed only once per window.
//
// A key is a fixed-size digest of the signal's type, the connection's peer id, the target and
// the data's canonical encoding, so an entry costs the same whatever the signal's size. The
// ledger holds at most `maxEntries` keys: beyond that the oldest is forgotten (and counted),
// so its memory is bounded whatever the signal rate. Times are the caller's clock in ms.
// Thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string_view>
#include <unordered_map>

#include "util/limits.h"
#include "util/thread_annotations.h"

namespace vostrel::server {

class RelayLedger {
 public:
  // A key lives while the cleanup tick finds it at most this old.
  static constexpr int64_t kWindowMs = limits::kRelayWindowMs;

  using Key = std::array<uint8_t, 16>;
  static Key keyOf(std::string_view type, std::string_view peerId, std::string_view target,
                   std::string_view dataJson);

  explicit RelayLedger(size_t maxEntries) : max_(maxEntries == 0 ? 1 : maxEntries) {}

  // Records `key` as relayed at `now` unless it is there already. True when recorded: the
  // signal goes out. A repeat does not renew the stored time.
  bool record(const Key& key, int64_t now) EXCLUDES(mu_);
  // Forgets every key whose time is more than kWindowMs before `now`.
  void prune(int64_t now) EXCLUDES(mu_);
  bool contains(const Key& key) const EXCLUDES(mu_);
  // Sets the time of a recorded key (for tests that age entries); false when it is not there.
  bool restamp(const Key& key, int64_t t) EXCLUDES(mu_);
  size_t size() const EXCLUDES(mu_);
  // Keys forgotten early because the ledger was full.
  uint64_t evicted() const EXCLUDES(mu_);

 private:
  struct KeyHash {
    size_t operator()(const Key& k) const {
      size_t h;
      static_assert(sizeof h <= sizeof(Key));
      __builtin_memcpy(&h, k.data(), sizeof h);  // the key is a digest already
      return h;
    }
  };
  using ByTime = std::multimap<int64_t, Key>;

  const size_t max_;
  mutable util::Mutex mu_;
  std::unordered_map<Key, ByTime::iterator, KeyHash> keys_ GUARDED_BY(mu_);
  ByTime byTime_ GUARDED_BY(mu_);  // oldest first
  uint64_t evicted_ GUARDED_BY(mu_) = 0;
};

}  // namespace vostrel::server
