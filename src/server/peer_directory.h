// The peer directory: peer id → where its connection lives and its admission's rank, read on
// every relayed signal by every shard, written only when a peer is admitted or departs.
//
// Why this form. A reader-writer lock costs every look-up an atomic read-modify-write on the
// lock's one cache line, which all shards share, and any writer stalls the relays of every
// shard. Per-shard copies updated by posted tasks would cost no lock either, but a copy is
// current only once its shard has run the task: a peer that learns a newcomer's id (through a
// frame that crossed shards ahead of the task, or from another hub) could then not reach it at
// once. Here there is one directory that every reader sees current:
//
// - the ids are spread over kStripes stripes by their hash; each stripe is a small immutable
//   array (sorted by hash) published through an atomic pointer;
// - a writer (admissions and departures, rare) takes the writers' mutex, copies the one stripe
//   it changes, publishes the copy with a release store and retires the old one;
// - a reader on a shard's loop loads the stripe's pointer (acquire: a plain load on x86) and
//   searches it, with no lock, no read-modify-write and no write to shared memory; it keeps
//   nothing it read past the end of the loop's pass;
// - a retired stripe is freed once every shard's loop has been seen between passes or in a
//   later pass than when it was retired (net::Shard::quiescentState, a word each shard alone
//   writes); the writers try to free retired stripes each time they write;
// - every other thread (the control thread, the cluster's, status) reads under the writers'
//   mutex, so nothing it reads is freed meanwhile.
//
// A write publishes before the writer goes on, so whatever the writer does afterwards (the
// newcomer's "connected", its "peer-discovered" to others, on any shard) happens after the
// entry is visible to every reader.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "net/shard.h"
#include "server/peer_id.h"
#include "server/rank.h"
#include "util/thread_annotations.h"

namespace vostrel::server {

class PeerDirectory {
 public:
  struct Entry {
    net::ConnRef conn;
    Rank rank = 0;
  };
  // Enough stripes that a write copies about a hundred entries with 100,000 peers.
  static constexpr unsigned kStripeBits = 10;
  static constexpr size_t kStripes = size_t{1} << kStripeBits;

  PeerDirectory();
  ~PeerDirectory();
  PeerDirectory(const PeerDirectory&) = delete;
  PeerDirectory& operator=(const PeerDirectory&) = delete;

  // The shards whose loops read without locking, indexed by Shard::index(). Before their
  // loops run (and before any write).
  void attach(std::vector<net::Shard*> readers);

  // Readers: any thread (see above).
  std::optional<Entry> find(const PeerId& id) const;
  // Calls `f(id, entry)` for every entry, in no particular order.
  template <class F>
  void forEach(F&& f) const;
  // Calls `f(id, entry)` for each of `ids` that has an entry, in their order (one lock for all
  // off the shards).
  template <class F>
  void findEach(const std::vector<PeerId>& ids, F&& f) const;
  size_t size() const { return count_.load(std::memory_order_relaxed); }

  // Writers: any thread, serialised by the writers' mutex. `put` stores the entry under the
  // id, replacing any; `eraseOwned` removes it when it carries `rank` (true when removed).
  void put(const PeerId& id, Entry e) EXCLUDES(mu_);
  bool eraseOwned(const PeerId& id, Rank rank) EXCLUDES(mu_);

  // Stripes retired and not yet freed (for tests and the curious). Any thread.
  size_t retiredNow() const EXCLUDES(mu_);
  // Frees what may be freed now; the writers do this on their own. Any thread.
  void reclaim() EXCLUDES(mu_);

 private:
  struct Item {
    uint64_t hash;
    PeerId id;
    Entry entry;
  };
  struct Stripe {
    std::vector<Item> items;  // sorted by hash
  };
  struct Retired {
    const Stripe* stripe;
    std::vector<uint64_t> seen;  // each reader's quiescent word after the stripe was unpublished
  };

  static size_t stripeOf(uint64_t hash) { return static_cast<size_t>(hash >> (64 - kStripeBits)); }
  static const Item* search(const Stripe& s, uint64_t hash, const PeerId& id);
  const Item* lookUp(const PeerId& id) const;
  // True when the calling thread is the loop of an attached shard.
  bool lockFreeHere() const;
  template <class F>
  void forEachIn(F& f) const;
  // Publishes `next` in place of stripe `i` (null: empty) and retires the old one.
  void publish(size_t i, std::unique_ptr<Stripe> next) REQUIRES(mu_);
  void reclaimLocked() REQUIRES(mu_);

  // Written before the readers' loops run, read-only afterwards.
  std::vector<net::Shard*> readers_;
  std::unique_ptr<std::atomic<const Stripe*>[]> stripes_;
  std::atomic<size_t> count_{0};
  mutable util::Mutex mu_;
  std::vector<Retired> retired_ GUARDED_BY(mu_);
};

template <class F>
void PeerDirectory::forEachIn(F& f) const {
  for (size_t i = 0; i < kStripes; ++i)
    if (const Stripe* s = stripes_[i].load(std::memory_order_acquire))
      for (const Item& it : s->items) f(it.id, it.entry);
}

template <class F>
void PeerDirectory::findEach(const std::vector<PeerId>& ids, F&& f) const {
  auto each = [&] {
    for (const PeerId& id : ids)
      if (const Item* it = lookUp(id)) f(id, it->entry);
  };
  if (lockFreeHere()) {
    each();
  } else {
    util::SharedLock lk(mu_);
    each();
  }
}

template <class F>
void PeerDirectory::forEach(F&& f) const {
  if (lockFreeHere()) {
    forEachIn(f);
  } else {
    util::SharedLock lk(mu_);
    forEachIn(f);
  }
}

}  // namespace vostrel::server
